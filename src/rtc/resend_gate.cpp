/*
 * Answers a retransmission request with yes or no: a repeat within again_after_ is refused first,
 * then a token bucket charges the resend against the budget.
 */
#include "rtc/resend_gate.hpp"

#include <algorithm>

namespace mirun::rtc {
namespace {
using namespace std::chrono_literals;
// Resends may come in a burst of up to a quarter second's share.
constexpr double kBurstSeconds = 0.25;
}  // namespace

bool ResendGate::admit(uint16_t seq, Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().second >= again_after_) recent_.pop_front();
    if (std::ranges::any_of(recent_, [seq](const auto& r) { return r.first == seq; })) return false;
    if (budget_bps_ > 0) {
        const double cap = std::max(double(budget_bps_) * kBurstSeconds, double(kResendBits));
        const double secs = filled_at_ ? std::chrono::duration<double>(now - *filled_at_).count() : kBurstSeconds;
        bits_ = std::min(cap, bits_ + std::max(secs, 0.0) * double(budget_bps_));
        filled_at_ = now;
        // Refused here, the packet is not entered in recent_, so a later request for it is judged
        // afresh once the bucket has refilled.
        if (bits_ < double(kResendBits)) return false;
        bits_ -= double(kResendBits);
    }
    recent_.emplace_back(seq, now);
    return true;
}

}  // namespace mirun::rtc
