#include "app/net/media/picture_hand_over.hpp"

#include <algorithm>

namespace mirun::app::net {
namespace {
using namespace std::chrono_literals;
// Without a tick for this long the compositor is idle or stopped: no one would take the picture.
constexpr auto kTicking = 200ms;
// The tick itself ends a wait; between ticks the wait looks this often for pictures behind it.
constexpr auto kLook = 5ms;
}  // namespace

void PictureHandOver::await_taken(const std::function<bool()>& more_waiting) {
    auto now = Clock::now();
    const uint64_t seen = taken_.load();
    if (seen != last_seen_) last_seen_ = seen, last_seen_at_ = now;
    if (!any_stored_ || seen != taken_at_store_ || now - last_seen_at_ > kTicking) return;
    const auto until = now + kLongestWait;
    while (now < until && !more_waiting()) {
        if (taken_.wait_past(taken_at_store_, std::min(until, now + kLook))) return;
        now = Clock::now();
    }
}

void PictureHandOver::stored() {
    any_stored_ = true;
    taken_at_store_ = taken_.load();
}

}  // namespace mirun::app::net
