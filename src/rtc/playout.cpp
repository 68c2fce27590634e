#include "rtc/playout.hpp"

#include <algorithm>
#include <vector>

namespace mirun::rtc {
namespace {
using namespace std::chrono_literals;
using Clock = PlayoutClock::Clock;
// The least transit of the last seconds is the path's own delay.
constexpr auto kBaseline = 10s;
// Lateness is judged over the last seconds: long enough to see a few repaired losses.
constexpr auto kLatenessWindow = 5s;
constexpr double kShare = 0.95;
// The least a resend takes: the jitter buffer asks for a missing packet only this late. Lateness
// under it is the path's own spread, not a repair; were it waited for, every picture would be
// held by it, while one slightly late picture still comes apart from the next.
constexpr double kLeastRepairMs = 20;
// A picture later than this waits on no one: it is shown when it comes.
constexpr double kMaxDelayMs = 500;
// Far later than anything a path delays is a new stream or a stalled sender, not lateness.
constexpr double kRestartMs = 2000;
// After this long without a picture the path was cut or the sender stalled: what came before says
// nothing of the repairs to come, and the picture that ends the wait is the one most awaited.
constexpr auto kSilence = 1s;
// The delay shrinks slowly, so a quiet second does not undo it just before the next loss.
constexpr double kShrinkPerSecond = 30;
constexpr size_t kMaxHeld = 64;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}
}  // namespace

void PlayoutClock::restart(uint32_t rtp_timestamp, Clock::time_point arrival) {
    timestamp_ = rtp_timestamp;
    epoch_ = arrival;
    transits_.clear();
    lateness_.clear();
    delay_ms_ = 0;
}

Clock::time_point PlayoutClock::due(uint32_t rtp_timestamp, Clock::time_point arrival) {
    if (!timestamp_) {
        restart(rtp_timestamp, arrival);
    } else {
        *timestamp_ += static_cast<int32_t>(rtp_timestamp - static_cast<uint32_t>(*timestamp_));
    }
    if (last_at_ && arrival - *last_at_ >= kSilence) restart(rtp_timestamp, arrival);
    double transit = ms_between(epoch_, arrival) - double(*timestamp_) / 90.0;
    while (!transits_.empty() && arrival - transits_.front().at > kBaseline) transits_.pop_front();
    double base = transit;
    for (const auto& t : transits_) base = std::min(base, t.ms);
    if (transit - base > kRestartMs) {
        restart(rtp_timestamp, arrival);
        transit = base = 0;
    }
    transits_.push_back({arrival, transit});

    const double lateness = transit - base;
    lateness_.emplace_back(arrival, lateness >= kLeastRepairMs ? lateness : 0.0);
    while (!lateness_.empty() && arrival - lateness_.front().first > kLatenessWindow) lateness_.pop_front();
    std::vector<double> late;
    late.reserve(lateness_.size());
    for (const auto& l : lateness_) late.push_back(l.second);
    const size_t k = std::min(late.size() - 1, static_cast<size_t>(double(late.size()) * kShare));
    std::nth_element(late.begin(), late.begin() + static_cast<ptrdiff_t>(k), late.end());
    const double wanted = std::min(late[k], kMaxDelayMs);
    const double since = last_at_ ? std::max(ms_between(*last_at_, arrival), 0.0) : 0.0;
    delay_ms_ = wanted >= delay_ms_ ? wanted : std::max(wanted, delay_ms_ - kShrinkPerSecond * since / 1000.0);
    last_at_ = arrival;

    const auto at = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(double(*timestamp_) / 90.0 + base + delay_ms_));
    auto due = std::max(epoch_ + at, arrival);
    if (last_due_) due = std::max(due, *last_due_);
    // Never held longer than the most a picture is delayed.
    due = std::min(due, arrival + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double, std::milli>(kMaxDelayMs)));
    last_due_ = due;
    return due;
}

std::chrono::milliseconds PlayoutClock::delay() const { return std::chrono::milliseconds(int64_t(delay_ms_)); }

void PlayoutHold::hold(RemoteAccessUnit unit, uint32_t rtp_timestamp, Clock::time_point arrival) {
    held_.emplace_back(clock_.due(rtp_timestamp, arrival), std::move(unit));
}

void PlayoutHold::release(Clock::time_point now, const base::Channel<RemoteAccessUnit>::Sender& tx) {
    while (!held_.empty() && (held_.front().first <= now || held_.size() > kMaxHeld)) {
        tx.send(std::move(held_.front().second));
        held_.pop_front();
    }
}

std::optional<Clock::time_point> PlayoutHold::next_due() const {
    if (held_.empty()) return std::nullopt;
    return held_.front().first;
}

}  // namespace mirun::rtc
