#pragma once
// The rate one peer's path carries, judged from what its receiver reports of our video: losses and
// a growing round trip step the rate down at once, a clean path lets it climb slowly. No WebRTC
// stack here: reports come in, a rate goes out.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace mirun::rtc {

using RateClock = std::chrono::steady_clock;

// The bitrate of a REMB message's FCI ("REMB", SSRC count, exponent and mantissa); nothing for
// any other application-layer feedback.
std::optional<uint64_t> remb_bitrate(std::span<const uint8_t> fci);

struct PathSample {
    // The newest receiver report's loss fraction; nothing when no new report came since the last look.
    std::optional<double> fraction_lost;
    std::optional<double> round_trip_ms;
    std::optional<uint64_t> remb_bps;
    // What went out to this peer since the last look, retransmissions included.
    uint64_t sent_bps = 0;
};

class SendRateController {
public:
    static constexpr uint64_t kMinRate = 150'000;
    // A new path starts below what a home uplink is likely to carry and climbs from there.
    static constexpr uint64_t kStartRate = 1'500'000;

    explicit SendRateController(uint64_t start_bps = kStartRate) : rate_(start_bps) {}
    uint64_t update(const PathSample& s, RateClock::time_point now);
    uint64_t rate_bps() const { return rate_; }
    // The round trip a queue has not yet inflated: the least seen in the last half minute.
    std::optional<double> base_round_trip_ms() const;

private:
    uint64_t rate_;
    std::optional<RateClock::time_point> last_decrease_;
    std::deque<std::pair<RateClock::time_point, double>> round_trips_;
};

// The round trip a report block tells: its arrival in the middle 32 bits of NTP time (from the
// wall clock in microseconds, as our sender reports stamp it) less the report's LSR and DLSR.
std::optional<double> round_trip_from_report(uint32_t lsr, uint32_t dlsr, int64_t wall_clock_us);

// How long the receive side waits for a retransmission at this round trip: time for a second try
// when the first request or its answer was lost too.
std::chrono::milliseconds retransmission_wait(std::optional<double> round_trip_ms);

}  // namespace mirun::rtc
