#pragma once
// When each complete picture of a remote video goes on to its decoder: when it was taken, plus
// the path's own delay, plus the lateness most pictures have shown lately from waiting on
// repaired losses. Pictures held back behind a repaired loss then go on at their own pace instead
// of in a burst, where all but the last would be drawn over before anyone saw them; on a path
// without losses pictures go on as they come. No WebRTC stack here.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "base/channel.hpp"
#include "rtc/messages.hpp"

namespace mirun::rtc {

class PlayoutClock {
public:
    using Clock = std::chrono::steady_clock;
    // When the picture taken at this RTP time (90 kHz) and complete at `arrival` is due; never
    // before `arrival` nor before the picture due before it.
    Clock::time_point due(uint32_t rtp_timestamp, Clock::time_point arrival);
    // The delay pictures are given over the path's own.
    std::chrono::milliseconds delay() const;

private:
    struct Transit {
        Clock::time_point at;
        double ms;  // arrival less capture, up to an unknown constant
    };
    void restart(uint32_t rtp_timestamp, Clock::time_point arrival);
    std::optional<int64_t> timestamp_;
    Clock::time_point epoch_{};
    std::deque<Transit> transits_;
    std::deque<std::pair<Clock::time_point, double>> lateness_;
    double delay_ms_ = 0;
    std::optional<Clock::time_point> last_due_, last_at_;
};

// Units waiting for their time, handed on in order.
class PlayoutHold {
public:
    using Clock = PlayoutClock::Clock;
    void hold(RemoteAccessUnit unit, uint32_t rtp_timestamp, Clock::time_point arrival);
    void release(Clock::time_point now, const base::Channel<RemoteAccessUnit>::Sender& tx);
    std::optional<Clock::time_point> next_due() const;
    const PlayoutClock& clock() const { return clock_; }

private:
    PlayoutClock clock_;
    std::deque<std::pair<Clock::time_point, RemoteAccessUnit>> held_;
};

}  // namespace mirun::rtc
