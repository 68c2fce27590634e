#pragma once
// Keeps the room's layout memory on disk while the room is on, so an arrangement survives the
// program ending without a leave: written a moment after the arrangement stops changing, and at
// least every few seconds while it keeps changing.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// When to write, from what a save would write (sampled at ticks) and what was written last.
class MemoryWriteDebounce {
public:
    using Clock = std::chrono::steady_clock;
    MemoryWriteDebounce(std::optional<std::string> written, Clock::duration longest_wait);
    // True when `current` should be written now: it differs from what was written and was
    // the same at the last look, or it has kept changing for the longest wait.
    bool due(const std::optional<std::string>& current, Clock::time_point now);
    void written(std::string text);

private:
    std::optional<std::string> written_;
    std::optional<std::string> seen_;
    std::optional<Clock::time_point> changing_since_;
    Clock::duration longest_wait_;
};

// Runs until `session` is gone, looking every `tick`.
boost::asio::awaitable<void> keep_room_layout_memory(std::shared_ptr<SharedState> state,
                                                     std::weak_ptr<const void> session,
                                                     std::chrono::milliseconds tick = std::chrono::milliseconds(500),
                                                     std::chrono::milliseconds longest_wait = std::chrono::seconds(3));

}  // namespace mirun::app::layout
