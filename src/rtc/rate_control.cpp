#include "rtc/rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::rtc {
namespace {
using namespace std::chrono_literals;
// Loss the path shows by itself (radio, a busy line) is not a sign of sending too much: below 2 %
// the rate climbs, above 10 % it falls to just under what got through, in between it holds.
constexpr double kClimbBelowLoss = 0.02;
constexpr double kFallAboveLoss = 0.10;
constexpr double kClimbFactor = 1.08;  // a second
// Losing this much of the last moment is a path that has just narrowed: fall at once, before
// the second's figure shows it.
constexpr double kSurgeLoss = 0.25;
// A loss figure can overstate what the path lost (a packet resent twice counts twice).
constexpr double kDeepestStep = 0.35;
// Losses seen soon after a step down are mostly those of the faster rate before it (resends of
// its queue and of its keyframes): a second step that soon is a small one.
constexpr auto kSettling = 4s;
constexpr double kDeepestNextStep = 0.7;
// After a step down the rate waits this long before climbing again.
constexpr auto kHoldAfterDecrease = 2s;
constexpr auto kReaction = 1500ms;
constexpr double kUnderDelivered = 0.9;
}  // namespace

std::optional<uint64_t> remb_bitrate(std::span<const uint8_t> fci) {
    if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return std::nullopt;
    const unsigned exp = fci[5] >> 2;
    const uint64_t mantissa = (uint64_t{fci[5] & 0x03u} << 16) | (uint64_t{fci[6]} << 8) | fci[7];
    if (exp > 40) return std::nullopt;  // past anything a link carries
    return mantissa << exp;
}

std::array<uint8_t, 12> remb_fci(uint64_t bps, uint32_t media_ssrc) {
    unsigned exp = 0;
    while (bps > 0x3FFFF && exp < 63) bps >>= 1, ++exp;
    return {'R', 'E', 'M', 'B', 1, uint8_t((exp << 2) | ((bps >> 16) & 0x03)), uint8_t(bps >> 8), uint8_t(bps),
            uint8_t(media_ssrc >> 24), uint8_t(media_ssrc >> 16), uint8_t(media_ssrc >> 8), uint8_t(media_ssrc)};
}

std::optional<double> resent_share(uint64_t resent, uint64_t media, uint64_t media_before) {
    // Fewer packets say little of a path.
    constexpr uint64_t kEnoughPackets = 30;
    if (media < kEnoughPackets) return std::nullopt;
    return double(resent) / double(std::max(media, media_before));
}

uint64_t SendRateController::update(const PathSample& s, RateClock::time_point now) {
    // The climb is by time between the looks that judged the path.
    const double secs =
        last_judged_ ? std::clamp(std::chrono::duration<double>(now - *last_judged_).count(), 0.0, 1.0) : 0.0;
    if (s.fraction_lost) last_judged_ = now;
    // A report shows a step down's effect only once the lower rate has been sent for a while and
    // the queue it fills has drained: stepping again before that overshoots.
    const bool may_fall_again = !last_decrease_ || now - *last_decrease_ >= kReaction;
    // What arrives is at most what was sent.
    const double sent = s.sent_bps > 0 ? double(std::min<uint64_t>(s.sent_bps, rate_)) : double(rate_);
    const double surge = s.fraction_lost_now && *s.fraction_lost_now > kSurgeLoss ? *s.fraction_lost_now : 0.0;
    const double lost = std::max(s.fraction_lost.value_or(0.0), surge);
    if (lost > kFallAboveLoss) {
        // What got through is about what the path carries: step just under it at once.
        if (may_fall_again) {
            const auto recent = [&](const std::optional<RateClock::time_point>& at) {
                return at && now - *at < kSettling;
            };
            const bool settling = recent(last_decrease_) || recent(s.shared_fall_at);
            const double kept = std::max(settling ? kDeepestNextStep : kDeepestStep, (1.0 - lost) * kUnderDelivered);
            rate_ = std::max<uint64_t>(kMinRate, static_cast<uint64_t>(sent * kept));
            last_decrease_ = now;
        }
    } else if (s.fraction_lost && *s.fraction_lost < kClimbBelowLoss &&
               (!last_decrease_ || now - *last_decrease_ >= kHoldAfterDecrease)) {
        // Climb only while the encoder uses what it is given: a quiet picture proves nothing.
        const double limit = std::max(1.5 * double(s.sent_bps), double(kMinRate) * 2);
        if (double(rate_) < limit)
            rate_ = static_cast<uint64_t>(std::min(double(rate_) * std::pow(kClimbFactor, secs), limit));
    }
    if (s.remb_bps && *s.remb_bps < rate_) rate_ = std::max(kMinRate, *s.remb_bps);
    return rate_;
}

std::optional<double> round_trip_from_report(uint32_t lsr, uint32_t dlsr, int64_t wall_clock_us) {
    constexpr uint64_t kNtpEpochOffsetSeconds = 2'208'988'800;  // 1900 to 1970
    const uint64_t us = static_cast<uint64_t>(wall_clock_us);
    const uint64_t secs = us / 1'000'000 + kNtpEpochOffsetSeconds;
    const uint64_t frac16 = (us % 1'000'000) * 65536 / 1'000'000;
    const uint32_t arrival = static_cast<uint32_t>(((secs & 0xFFFF) << 16) | frac16);
    const uint32_t rtt = arrival - lsr - dlsr;
    // A report from a clock that ran ahead, or one older than a minute, is no measure of the path.
    if (rtt > 60u * 65536u) return std::nullopt;
    return double(rtt) * 1000.0 / 65536.0;
}

std::chrono::milliseconds retransmission_wait(std::optional<double> round_trip_ms) {
    if (!round_trip_ms) return 300ms;
    const auto ms = static_cast<int64_t>(std::lround(3.0 * *round_trip_ms + 100.0));
    return std::chrono::milliseconds(std::clamp<int64_t>(ms, 300, 600));
}

}  // namespace mirun::rtc
