#pragma once
// Session time. Every session timer (back-off, tick, snapshot delays, connection age) reads this
// clock, so tests can run it faster than real time.
#include <chrono>
#include <cstdint>
#include <mutex>

namespace mirun::base {

class Clock {
public:
    using duration = std::chrono::steady_clock::duration;
    using time_point = std::chrono::steady_clock::time_point;

    // Session time; it runs `speed` times faster than the steady clock.
    time_point now() const;
    // How long a session-time wait takes in real time.
    duration to_real(duration session) const;
    // Wall-clock milliseconds since the Unix epoch, 0 before it (not scaled: it is compared with
    // times the service hands out).
    int64_t wall_ms() const;

    // Tests speed time up; session time stays continuous across the change.
    void set_speed(double speed);
    double speed() const;

private:
    mutable std::mutex mutex_;
    double speed_ = 1.0;
    time_point real_origin_ = std::chrono::steady_clock::now();
    time_point session_origin_ = real_origin_;
};

Clock& session_clock();

}  // namespace mirun::base
