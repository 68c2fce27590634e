#include "rtc/rate_control.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::rtc {
namespace {
using namespace std::chrono_literals;
// Loss the path shows by itself (radio, a busy line) is not a sign of sending too much: below 2 %
// the rate climbs, above 10 % it falls in proportion, in between it holds.
constexpr double kClimbBelowLoss = 0.02;
constexpr double kFallAboveLoss = 0.10;
constexpr double kClimbFactor = 1.08;
// A round trip this far above its base means a queue on the path is filling.
constexpr double kQueueMs = 50.0;
constexpr double kQueueFactor = 0.85;
// After a step down the rate waits this long before climbing again.
constexpr auto kHoldAfterDecrease = 2s;
constexpr auto kRoundTripMemory = 30s;
}  // namespace

std::optional<uint64_t> remb_bitrate(std::span<const uint8_t> fci) {
    if (fci.size() < 8 || fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return std::nullopt;
    const unsigned exp = fci[5] >> 2;
    const uint64_t mantissa = (uint64_t{fci[5] & 0x03u} << 16) | (uint64_t{fci[6]} << 8) | fci[7];
    if (exp > 40) return std::nullopt;  // past anything a link carries
    return mantissa << exp;
}

std::optional<double> SendRateController::base_round_trip_ms() const {
    if (round_trips_.empty()) return std::nullopt;
    double least = round_trips_.front().second;
    for (const auto& [at, ms] : round_trips_) least = std::min(least, ms);
    return least;
}

uint64_t SendRateController::update(const PathSample& s, RateClock::time_point now) {
    while (!round_trips_.empty() && now - round_trips_.front().first > kRoundTripMemory) round_trips_.pop_front();
    const auto base = base_round_trip_ms();
    // Far above its base and still rising: a path whose delay merely changed rises once.
    const bool rising = s.round_trip_ms && !round_trips_.empty() && *s.round_trip_ms > round_trips_.back().second + 10.0;
    const bool queue_filling =
        rising && base && *s.round_trip_ms > *base + std::max(kQueueMs, *base * 0.5);
    if (s.round_trip_ms && *s.round_trip_ms > 0) round_trips_.emplace_back(now, *s.round_trip_ms);
    const bool may_fall_again = !last_decrease_ || now - *last_decrease_ >= 1s;

    auto fall_to = [&](double r) {
        rate_ = std::max<uint64_t>(kMinRate, static_cast<uint64_t>(r));
        last_decrease_ = now;
    };
    if (s.fraction_lost && *s.fraction_lost > kFallAboveLoss) {
        fall_to(double(rate_) * (1.0 - 0.5 * std::min(*s.fraction_lost, 1.0)));
    } else if (queue_filling && may_fall_again) {
        // What arrives is at most what was sent: a queue drains only below that.
        const double sent = s.sent_bps > 0 ? double(std::min<uint64_t>(s.sent_bps, rate_)) : double(rate_);
        fall_to(sent * kQueueFactor);
    } else if (s.fraction_lost && *s.fraction_lost < kClimbBelowLoss && !queue_filling &&
               (!last_decrease_ || now - *last_decrease_ >= kHoldAfterDecrease)) {
        // Climb only while the encoder uses what it is given: a quiet picture proves nothing.
        const double limit = std::max(1.5 * double(s.sent_bps), double(kMinRate) * 2);
        if (double(rate_) < limit) rate_ = static_cast<uint64_t>(std::min(double(rate_) * kClimbFactor, limit));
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
    if (!round_trip_ms) return 250ms;
    const auto ms = static_cast<int64_t>(std::lround(3.0 * *round_trip_ms + 100.0));
    return std::chrono::milliseconds(std::clamp<int64_t>(ms, 150, 600));
}

}  // namespace mirun::rtc
