/*
 * Works out the notice shown after a kick and the wait before each reconnection purely from values
 * the caller passes in, so neither reads a clock. Drops and failed attempts both go through
 * next(), which makes them share one budget of attempts.
 */
#include "app/net/session/session_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace mirun::app::net {

std::string kick_notice(const KickUntil& until, int64_t now_ms) {
    if (!until) return "ホストにより退出させられました";
    if (!*until) return "ホストにより退出させられました（このセッション中は再入室できません）";
    // The service's number may be anything: saturate instead of overflowing.
    int64_t left;
    if (__builtin_sub_overflow(**until, now_ms, &left))
        left = **until > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    left = std::max<int64_t>(left, 0);
    int64_t rounded;
    // Rounds up to whole minutes: 90000 ms left gives 149999 / 60000 = 2.
    if (__builtin_add_overflow(left, int64_t{59999}, &rounded)) rounded = std::numeric_limits<int64_t>::max();
    return fmt::format("ホストにより退出させられました（約{}分間 再入室できません）", rounded / 60000);
}

std::optional<std::chrono::milliseconds> ReconnectBackoff::on_connection_lost(std::chrono::steady_clock::duration lived) {
    // The cast drops the fraction, so 9999 ms counts as 9 s.
    if (std::chrono::duration_cast<std::chrono::seconds>(lived).count() >= 10) attempts_ = 0;
    return next();
}

std::optional<std::chrono::milliseconds> ReconnectBackoff::on_attempt_failed() { return next(); }

std::optional<std::chrono::milliseconds> ReconnectBackoff::next() {
    const uint32_t n = attempts_;
    if (n > kReconnectLimit - 1) return std::nullopt;
    attempts_ = n + 1;
    // Waits 1, 2, 4, then 8 s.
    return std::chrono::milliseconds(1000 << std::min<uint32_t>(n, 3));
}

}  // namespace mirun::app::net
