#include "app/net/media/picture_hand_over.hpp"

#include <thread>

namespace mirun::app::net {
namespace {
using namespace std::chrono_literals;
// Without a tick for this long the compositor is idle or stopped: no one would take the picture.
constexpr auto kTicking = 200ms;
constexpr auto kLook = 1ms;
}  // namespace

void PictureHandOver::await_taken(const std::function<bool()>& more_waiting) {
    auto now = Clock::now();
    const uint64_t seen = taken_.load(std::memory_order_acquire);
    if (seen != last_seen_) last_seen_ = seen, last_seen_at_ = now;
    if (!any_stored_ || seen != taken_at_store_ || now - last_seen_at_ > kTicking) return;
    const auto until = now + kLongestWait;
    while (taken_.load(std::memory_order_acquire) == taken_at_store_ && now < until && !more_waiting()) {
        std::this_thread::sleep_for(kLook);
        now = Clock::now();
    }
}

void PictureHandOver::stored() {
    any_stored_ = true;
    taken_at_store_ = taken_.load(std::memory_order_acquire);
}

}  // namespace mirun::app::net
