/*
 * Checks the kick notice at the ends of the integer range and the back-off sequence under three
 * patterns of connection loss. The times are all passed in as plain values, so no test has to
 * wait.
 */
#include "app/net/session/session_rules.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

TEST(KickNotice, EachUntilForm) {
    const int64_t now = 1'700'000'000'000;
    const int64_t max = std::numeric_limits<int64_t>::max(), min = std::numeric_limits<int64_t>::min();
    // With min the subtraction overflows and the clamp turns the result into 0. With max and now =
    // 0 it is the added 59999 that overflows, so the expected minutes are max / 60000 without
    // rounding up.
    struct Case {
        KickUntil until;
        int64_t now;
        std::string notice;
    } cases[] = {
        {std::nullopt, now, "ホストにより退出させられました"},
        {std::optional<int64_t>{}, now, "ホストにより退出させられました（このセッション中は再入室できません）"},
        {now + 90'000, now, "ホストにより退出させられました（約2分間 再入室できません）"},
        {now + 60'000, now, "ホストにより退出させられました（約1分間 再入室できません）"},
        {now - 5'000, now, "ホストにより退出させられました（約0分間 再入室できません）"},
        {max, now, fmt::format("ホストにより退出させられました（約{}分間 再入室できません）", (max - now + 59999) / 60000)},
        {min, now, "ホストにより退出させられました（約0分間 再入室できません）"},
        {max, 0, fmt::format("ホストにより退出させられました（約{}分間 再入室できません）", max / 60000)},
    };
    for (auto& c : cases) EXPECT_EQ(kick_notice(c.until, c.now), c.notice);
}

// Writes -1 for "no more attempts", so a whole run can be compared as one list.
std::vector<long> waits(ReconnectBackoff& b, int failures) {
    std::vector<long> out;
    for (int i = 0; i < failures; ++i) {
        auto w = b.on_attempt_failed();
        out.push_back(w ? long(w->count()) : -1);
    }
    return out;
}

TEST(ReconnectBackoff, LongDropThenEveryAttemptFails) {
    ReconnectBackoff b;
    auto first = b.on_connection_lost(5min);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->count(), 1000);
    // The drop already took the first of the eight attempts, so seven waits are left and the
    // eighth call gets nothing. That refused call does not raise the count.
    EXPECT_EQ(waits(b, 8), (std::vector<long>{2000, 4000, 8000, 8000, 8000, 8000, 8000, -1}));
    EXPECT_EQ(b.attempts(), kReconnectLimit);
}

TEST(ReconnectBackoff, ShortLivedConnectionsKeepCounting) {
    ReconnectBackoff b;
    std::vector<long> got;
    for (int i = 0; i < 9; ++i) {
        auto w = b.on_connection_lost(3s);  // each reconnection succeeds, then drops 3 s later
        got.push_back(w ? long(w->count()) : -1);
    }
    EXPECT_EQ(got, (std::vector<long>{1000, 2000, 4000, 8000, 8000, 8000, 8000, 8000, -1}));
}

TEST(ReconnectBackoff, TenSecondsOfLifeStartsAgain) {
    ReconnectBackoff b;
    EXPECT_EQ(b.on_connection_lost(30s)->count(), 1000);
    EXPECT_EQ(b.on_connection_lost(9999ms)->count(), 2000);  // 9 whole seconds: keeps counting
    // The count goes back to 0 before the wait is taken, hence 1000 here and 2000 for the short
    // one after it.
    EXPECT_EQ(b.on_connection_lost(12s)->count(), 1000);
    EXPECT_EQ(b.on_connection_lost(-5s)->count(), 2000);     // a clock that went back counts as short
}

}  // namespace
}  // namespace mirun::app::net
