#pragma once
// Which of a peer's retransmission requests we answer. A receiver that asks again for a packet
// whose resend is still queued on a narrow path, or a burst of requests after a path narrowed,
// would have resends fill the path they are meant to repair: a packet is resent at most once in a
// short while, and resends take at most a share of the rate. No WebRTC stack here.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

namespace mirun::rtc {

class ResendGate {
public:
    using Clock = std::chrono::steady_clock;
    // A resend is about one full packet.
    static constexpr uint64_t kResendBits = 1200 * 8;

    // What resends may take, in bits a second; 0 leaves them unbounded.
    void set_budget(uint64_t bps) { budget_bps_ = bps; }
    // A request again sooner than about a round trip is one whose answer is on its way.
    void set_round_trip(std::chrono::milliseconds rtt) { again_after_ = std::clamp(rtt * 6 / 5, kLeast, kMost); }
    bool admit(uint16_t seq, Clock::time_point now);

private:
    static constexpr std::chrono::milliseconds kLeast{50}, kMost{300};
    std::chrono::milliseconds again_after_{100};
    uint64_t budget_bps_ = 0;
    double bits_ = 0;
    std::optional<Clock::time_point> filled_at_;
    std::deque<std::pair<uint16_t, Clock::time_point>> recent_;
};

}  // namespace mirun::rtc
