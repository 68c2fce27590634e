/*
 * Token buckets, one per address and one shared, limit the tries that name no room. may_try only
 * checks that both hold a whole token; missed takes one from each, so a try that is not reported
 * as missed costs nothing. Buckets need no timer, since elapsed time is turned into tokens
 * whenever one is used.
 */
#include "guess_limit.hpp"

#include <algorithm>
#include <iterator>

namespace mirun::room_service {

void GuessLimit::refill(Bucket& b, double burst, double per_second, int64_t now) const {
    // At 1 per second, 1500 ms add 1.5 tokens, up to the burst. A clock that steps back adds
    // nothing, and counting restarts from the new time.
    if (now > b.at) b.tokens = std::min(burst, b.tokens + static_cast<double>(now - b.at) * per_second / 1000.0);
    b.at = now;
}

bool GuessLimit::may_try(const std::string& address) {
    const int64_t now = now_();
    refill(total_, kGuessesBurst, kGuessesPerSecond, now);
    if (total_.tokens < 1) return false;
    auto it = per_address_.find(address);
    if (it == per_address_.end()) return true;
    refill(it->second, kGuessesPerAddressBurst, kGuessesPerAddressPerSecond, now);
    return it->second.tokens >= 1;
}

void GuessLimit::missed(const std::string& address) {
    const int64_t now = now_();
    // Addresses whose tries have all come back again are forgotten, so the table stays small.
    if (now - last_sweep_ > 60'000) {
        last_sweep_ = now;
        for (auto it = per_address_.begin(); it != per_address_.end();) {
            refill(it->second, kGuessesPerAddressBurst, kGuessesPerAddressPerSecond, now);
            it = it->second.tokens >= kGuessesPerAddressBurst ? per_address_.erase(it) : std::next(it);
        }
    }
    refill(total_, kGuessesBurst, kGuessesPerSecond, now);
    total_.tokens = std::max(0.0, total_.tokens - 1);
    auto [it, fresh] = per_address_.try_emplace(address, Bucket{kGuessesPerAddressBurst, now});
    refill(it->second, kGuessesPerAddressBurst, kGuessesPerAddressPerSecond, now);
    it->second.tokens = std::max(0.0, it->second.tokens - 1);
}

}  // namespace mirun::room_service
