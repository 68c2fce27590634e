#pragma once
// Fixture: one cell of each kind the check must tell apart.
#include <atomic>

#include "app/room/room_cells.hpp"
#include "base/locked.hpp"

namespace fixture {

struct SharedState {
    static std::shared_ptr<SharedState> create();
    SharedState();
    SharedState(const SharedState&) = delete;

    Locked<int> layers;
    std::atomic<bool> only_stored{false};
    std::atomic<bool> only_loaded{false};
    Locked<std::vector<int>> only_in_tests;
    Locked<std::optional<std::string>> set_and_copied_out;
    std::atomic<uint64_t> counter{0};
    // Known to have no reader here: the fixture's allowed list names it.
    std::atomic<bool> allowed_unread{false};

    RoomCells room;
};

}  // namespace fixture
