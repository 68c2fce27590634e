#pragma once
// Fixture: a record whose cells the room writes; one of them also another subsystem, saying why.
#include <atomic>

namespace fixture {

struct RoomCells {
    std::atomic<bool> joined{false};
    // Also written by layout: the first layout message takes it.
    std::atomic<bool> taken{false};
    std::atomic<bool> locked{false};
};

}  // namespace fixture
