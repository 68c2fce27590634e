#pragma once
// The rate one peer's path carries, judged from what its receiver reports of our video: heavy loss
// steps the rate down at once, a clean path lets it climb slowly. A round trip is no sign here: it
// also grows with a queue on the peer's own uplink, which our rate does not fill. No WebRTC stack
// here: reports come in, a rate goes out.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

namespace mirun::rtc {

using RateClock = std::chrono::steady_clock;

// The bitrate of a REMB message's FCI ("REMB", SSRC count, exponent and mantissa); nothing for
// any other application-layer feedback.
std::optional<uint64_t> remb_bitrate(std::span<const uint8_t> fci);
// A REMB message's FCI for one stream: what remb_bitrate reads (rounded down to what the
// 18-bit mantissa holds).
std::array<uint8_t, 12> remb_fci(uint64_t bps, uint32_t media_ssrc);

// The share of what went out that a peer had resent, from a span's resends and the video packets
// of that span and the one before it: a resend answers an earlier loss, so just after the rate
// fell, resends of the faster span would read as heavier loss of the slower one.
std::optional<double> resent_share(uint64_t resent, uint64_t media, uint64_t media_before);

struct PathSample {
    // The share of what went out that was lost (resent, or the newest receiver report's figure);
    // nothing when nothing new is known since the last look.
    std::optional<double> fraction_lost;
    // The share resent of the last moment alone: a path that has just narrowed shows here first.
    std::optional<double> fraction_lost_now;
    std::optional<uint64_t> remb_bps;
    // What went out to this peer since the last look, retransmissions included.
    uint64_t sent_bps = 0;
    // When the rate of another path that shares our encode last stepped down: what this peer is
    // sent fell with it.
    std::optional<RateClock::time_point> shared_fall_at;
};

class SendRateController {
public:
    static constexpr uint64_t kMinRate = 150'000;
    // A new path starts below what a home uplink is likely to carry and climbs from there.
    static constexpr uint64_t kStartRate = 1'500'000;

    explicit SendRateController(uint64_t start_bps = kStartRate) : rate_(start_bps) {}
    uint64_t update(const PathSample& s, RateClock::time_point now);
    uint64_t rate_bps() const { return rate_; }

private:
    uint64_t rate_;
    std::optional<RateClock::time_point> last_decrease_, last_judged_;
};

// The round trip a report block tells: its arrival in the middle 32 bits of NTP time (from the
// wall clock in microseconds, as our sender reports stamp it) less the report's LSR and DLSR.
std::optional<double> round_trip_from_report(uint32_t lsr, uint32_t dlsr, int64_t wall_clock_us);

// How long the receive side waits for a retransmission at this round trip: time for a second try
// when the first request or its answer was lost too. Never under 300 ms: the round trip known is
// seconds old when a path slows, and waiting longer costs nothing where nothing is lost.
std::chrono::milliseconds retransmission_wait(std::optional<double> round_trip_ms);

}  // namespace mirun::rtc
