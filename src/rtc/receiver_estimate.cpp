#include "rtc/receiver_estimate.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::rtc {
namespace {
using namespace std::chrono_literals;
constexpr auto kSlot = 50ms;
// The quickest arrival of this long is the path without a queue.
constexpr auto kBaseline = 10s;
// A queue that stood the whole of this long never emptied: more was sent than the path carries.
// Shorter than a frame or two it would read a large frame's own passage as a queue.
constexpr auto kStanding = 500ms;
constexpr double kQueuedMs = 30, kDrainedMs = 10;
// A path that has just narrowed under what is sent fills its queue within a fraction of a second:
// a deep queue over a shorter while tells it sooner. A keyframe passes in at most a quarter second
// where the rate is under the path, and leaves it draining: no queue this deep stands this long.
constexpr auto kFilling = 150ms;
constexpr double kFilledMs = 80;
// Under what arrives, so that the queue drains; the deeper it is, the further under.
constexpr double kUnderArrivals = 0.85, kDeepestUnder = 0.5, kDrainMs = 400;
// A lower bound goes out only once the last has had time to show, and only if the queue still
// grew: under a bound it drains slowly, and each look at it would otherwise lower the rate again.
constexpr auto kLowerAgainAfter = 500ms;
constexpr double kGrewMs = 10;
// A queue fed more than the path carries keeps growing: later arrivals are later still. A delay
// that grew at once (another route) or a receiver that fell behind by a steady amount delays every
// packet alike, and what arrives keeps pace with what was sent: no reason to send less.
constexpr double kRisingMs = 5;
// Under a bound a queue drains within a second or two. One that stays is the path's own delay,
// which grew (another route, a radio link): the quickest arrivals are measured afresh from it.
constexpr auto kDrainsWithin = 3s;
constexpr double kStayed = 0.7;
constexpr uint64_t kLeast = 100'000;
// Arrivals later or earlier by more than this at once are a new timestamp base, not a queue.
constexpr double kJumpMs = 1000;
constexpr double kTicksPerMs = 90.0;
}  // namespace

void ReceiverEstimate::on_packet(uint32_t rtp_timestamp, uint64_t bytes, Clock::time_point at) {
    if (!origin_) origin_ = at;
    if (last_timestamp_) timestamp_ += static_cast<int32_t>(rtp_timestamp - *last_timestamp_);
    last_timestamp_ = rtp_timestamp;
    const double delay =
        std::chrono::duration<double, std::milli>(at - *origin_).count() - double(timestamp_) / kTicksPerMs;
    if (!slots_.empty() && std::abs(delay - slots_.back().least_delay_ms) > kJumpMs) {
        slots_.clear();
        limit_ = kNoLimit;
    }
    if (slots_.empty() || at - slots_.back().start >= kSlot) slots_.push_back({at, delay, 0});
    auto& slot = slots_.back();
    slot.least_delay_ms = std::min(slot.least_delay_ms, delay);
    slot.bytes += bytes;
}

double ReceiverEstimate::rise(Clock::time_point now, Clock::duration span) const {
    std::optional<double> first, last;
    for (const auto& s : slots_) {
        const auto age = now - s.start;
        if (age >= span) continue;
        auto& half = age >= span / 2 ? first : last;
        half = half ? std::min(*half, s.least_delay_ms) : s.least_delay_ms;
    }
    return first && last ? *last - *first : 0;
}

uint64_t ReceiverEstimate::estimate(Clock::time_point now) {
    while (!slots_.empty() && now - slots_.front().start > kBaseline) slots_.pop_front();
    if (slots_.empty() || now - slots_.front().start < 2 * kStanding) return limit_;
    double baseline = slots_.front().least_delay_ms, recent = 0, filling = 0;
    bool any_recent = false, any_filling = false;
    uint64_t bytes = 0, bytes_filling = 0;
    std::optional<Clock::time_point> counted_from, filling_from;
    for (const auto& s : slots_) {
        baseline = std::min(baseline, s.least_delay_ms);
        if (now - s.start < kStanding) {
            recent = any_recent ? std::min(recent, s.least_delay_ms) : s.least_delay_ms;
            any_recent = true;
            bytes += s.bytes;
            if (!counted_from) counted_from = s.start;
        }
        if (now - s.start < kFilling) {
            filling = any_filling ? std::min(filling, s.least_delay_ms) : s.least_delay_ms;
            any_filling = true;
            bytes_filling += s.bytes;
            if (!filling_from) filling_from = s.start;
        }
    }
    if (!any_recent) return limit_;  // nothing arrived lately: nothing to judge
    standing_ms_ = recent - baseline;
    const double queue_ms = any_filling ? std::max(standing_ms_, filling - baseline) : standing_ms_;
    if (queue_ms < kDrainedMs) {
        limit_ = kNoLimit;
        return limit_;
    }
    if (limit_ != kNoLimit && now - limited_at_ >= kDrainsWithin &&
        standing_ms_ > kStayed * queue_when_limited_ms_) {
        slots_.clear();
        limit_ = kNoLimit;
        return limit_;
    }
    const bool rising = rise(now, kStanding) > kRisingMs;
    const bool filled = queue_ms > kFilledMs && rise(now, kFilling) > kRisingMs;
    const bool first = limit_ == kNoLimit && ((standing_ms_ > kQueuedMs && rising) || filled);
    const bool grew = limit_ != kNoLimit && now - limited_at_ >= kLowerAgainAfter &&
                      queue_ms > queue_at_limit_ms_ + kGrewMs && (rising || filled);
    if (first || grew) {
        // While a queue stands, what arrives is what the path carries: over the short while where
        // only that tells it, the longer one where it has stood all along.
        const bool just_filled = standing_ms_ <= kQueuedMs;
        const auto from = just_filled ? *filling_from : *counted_from;
        const double secs = std::max(0.05, std::chrono::duration<double>(now - from).count());
        const double under = std::clamp(1.0 - queue_ms / kDrainMs, kDeepestUnder, kUnderArrivals);
        const auto arriving =
            static_cast<uint64_t>(double(just_filled ? bytes_filling : bytes) * 8 / secs * under);
        limit_ = std::max(kLeast, std::min(limit_, arriving));
        limited_at_ = now;
        queue_at_limit_ms_ = queue_when_limited_ms_ = queue_ms;
    } else if (limit_ != kNoLimit) {
        queue_at_limit_ms_ = std::min(queue_at_limit_ms_, queue_ms);
    }
    return limit_;
}

}  // namespace mirun::rtc
