/*
 * Derives session time from the steady clock through two origins and a speed, which share one
 * mutex; session_clock() hands out the common instance.
 */
#include "base/clock.hpp"

namespace mirun::base {

Clock::time_point Clock::now() const {
    std::lock_guard l(mutex_);
    const auto real = std::chrono::steady_clock::now() - real_origin_;
    // At speed 10, two real seconds after the origin add twenty session seconds.
    return session_origin_ + std::chrono::duration_cast<duration>(real * speed_);
}

Clock::duration Clock::to_real(duration session) const {
    std::lock_guard l(mutex_);
    return std::chrono::duration_cast<duration>(session / speed_);
}

int64_t Clock::wall_ms() const {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : ms;
}

void Clock::set_speed(double speed) {
    // Put this way, the test turns away NaN as well as zero and negatives.
    if (!(speed > 0)) return;
    // now() locks the mutex itself, so it must come before the lock below.
    const auto at = now();
    std::lock_guard l(mutex_);
    real_origin_ = std::chrono::steady_clock::now();
    session_origin_ = at;
    speed_ = speed;
}

double Clock::speed() const {
    std::lock_guard l(mutex_);
    return speed_;
}

Clock& session_clock() {
    static Clock clock;
    return clock;
}

}  // namespace mirun::base
