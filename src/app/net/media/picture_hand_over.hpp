#pragma once
// A peer's decoded picture goes into its layer's one slot, which the compositor reads once a tick.
// Pictures that the path or the machine bunched closer than a tick would replace each other there
// unseen, so a picture waits for the tick that takes the one before it: at most about a tick, and
// not at all when the compositor is not ticking or more pictures already wait behind it.
#include <chrono>
#include <cstdint>
#include <functional>

#include "base/signalled_counter.hpp"

namespace mirun::app::net {

class PictureHandOver {
public:
    using Clock = std::chrono::steady_clock;
    // The longest a picture waits: a tick at 24 frames a second and more. At lower output rates a
    // tick is longer, and a picture bunched there may still be drawn over.
    static constexpr auto kLongestWait = std::chrono::milliseconds(45);

    explicit PictureHandOver(base::SignalledCounter& taken) : taken_(taken) {}

    // Before a picture is stored; `more_waiting` tells whether pictures wait behind this one.
    void await_taken(const std::function<bool()>& more_waiting);
    // Right after it is stored.
    void stored();

private:
    base::SignalledCounter& taken_;
    uint64_t taken_at_store_ = 0;
    bool any_stored_ = false;
    uint64_t last_seen_ = 0;
    Clock::time_point last_seen_at_{};
};

}  // namespace mirun::app::net
