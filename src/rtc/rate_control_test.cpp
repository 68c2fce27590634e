/*
 * Feeds the rate controller hand-made loss figures on an invented clock, so no test sleeps, and
 * pins the rates that come out. The controller keeps its rate and the times of its last fall and
 * last look between updates, so the steps inside a block build on one another and their order
 * matters. Some tests let what was sent follow the allowed rate through run; others fix it by hand
 * to tell the two apart. The remaining tests cover the stateless helpers for REMB messages, round
 * trip, retransmission wait and resend share.
 */
#include "rtc/rate_control.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace mirun::rtc;
using namespace std::chrono_literals;

TEST(RateControl, RembBitrateFromItsFci) {
    // "REMB", one SSRC, exponent 3, mantissa 250000: 2,000,000 bits/s.
    const uint8_t remb[] = {'R', 'E', 'M', 'B', 1, (3 << 2) | (250000 >> 16), (250000 >> 8) & 0xFF, 250000 & 0xFF,
                            0, 0, 0, 1};
    EXPECT_EQ(remb_bitrate(remb), 2'000'000u);
    const uint8_t other[] = {'G', 'O', 'O', 'G', 1, 0, 0, 1};
    EXPECT_FALSE(remb_bitrate(other));
    // Six bytes end after the exponent byte, so the lower 16 bits of the mantissa are missing and
    // no rate may be read.
    EXPECT_FALSE(remb_bitrate(std::span(remb, 6)));
    // The first three values survive exactly: 150,000 fits 18 bits as it is, and 2,000,000 is
    // 250,000 shifted by 3. One billion needs a shift of 12 and comes back as 244,140 * 4096 =
    // 999,997,440.
    for (const uint64_t bps : {0ull, 150'000ull, 2'000'000ull, 1'000'000'000ull}) {
        const auto fci = remb_fci(bps, 0x01020304);
        const auto back = remb_bitrate(fci);
        ASSERT_TRUE(back) << bps;
        EXPECT_LE(*back, bps);
        EXPECT_GE(double(*back), double(bps) * 0.9999) << "the mantissa keeps 18 bits";
        EXPECT_EQ(fci[11], 0x04);
    }
}

// One report a second for some seconds; the rate after each.
std::vector<uint64_t> run(SendRateController& c, int seconds, PathSample s, RateClock::time_point& t) {
    // The sample is a copy, but the clock is the caller's: a second run on the same controller
    // carries on in time. Setting sent_bps to the current rate models a sender that fills its
    // allowance.
    std::vector<uint64_t> rates;
    for (int i = 0; i < seconds; ++i) {
        t += 1s;
        s.sent_bps = c.rate_bps();
        rates.push_back(c.update(s, t));
    }
    return rates;
}

TEST(RateControl, LossOfTheLineHoldsCongestionFallsAndAClearPathClimbsSlowly) {
    auto t = RateClock::now();
    {
        SendRateController c(2'000'000);
        const auto r = run(c, 5, {.fraction_lost = 0.01}, t);
        EXPECT_GT(r.back(), 2'500'000u) << "a clean path climbs";
        EXPECT_LT(r.front(), 2'200'000u) << "slowly";
    }
    {
        SendRateController c(2'000'000);
        const auto r = run(c, 5, {.fraction_lost = 0.05}, t);
        EXPECT_EQ(r.back(), 2'000'000u) << "a few percent the line loses by itself is no reason to send less";
    }
    {
        SendRateController c(4'000'000);
        const auto r = run(c, 5, {.fraction_lost = 0.5}, t);
        // Half of 4,000,000 got through, and nine tenths of that is 1,800,000.
        EXPECT_EQ(r[0], 1'800'000u) << "just under what got through";
        EXPECT_EQ(r[1], 1'800'000u) << "the next report still shows the rate before the step";
        EXPECT_LT(r[4], 1'100'000u) << "a path that still drops half steps down again";
        const auto held = run(c, 1, {.fraction_lost = 0.0}, t);
        EXPECT_EQ(held[0], r[4]) << "and waits before climbing again";
        SendRateController narrow(3'300'000);
        EXPECT_EQ(run(narrow, 1, {.fraction_lost = 0.4}, t)[0], 1'782'000u) << "3.3 Mbit/s into 2";
    }
    {
        SendRateController c(400'000);
        // One cut already lands under the floor: even a fall to 35% of 400,000 would be 140,000,
        // so kMinRate decides the result.
        const auto r = run(c, 20, {.fraction_lost = 0.9}, t);
        EXPECT_EQ(r.back(), SendRateController::kMinRate);
    }
    {
        SendRateController c(4'000'000);
        const auto r = run(c, 1, {.remb_bps = 1'200'000}, t);
        EXPECT_EQ(r[0], 1'200'000u) << "a receiver's own estimate is a limit";
    }
}

TEST(RateControl, APathThatJustNarrowedFallsAtOnceAndLooksFourTimesASecondClimbAsSlowly) {
    auto t = RateClock::now();
    SendRateController c(4'000'000);
    // The second's figure still mostly clean, the last quarter of it losing most.
    t += 250ms;
    // The last moment's figure wins over the milder one: 4,000,000 * 0.4 * 0.9 = 1,440,000.
    EXPECT_EQ(c.update({.fraction_lost = 0.05, .fraction_lost_now = 0.6, .sent_bps = 4'000'000}, t), 1'440'000u);
    t += 250ms;
    EXPECT_EQ(c.update({.fraction_lost = 0.3, .fraction_lost_now = 0.9, .sent_bps = 4'000'000}, t), 1'440'000u)
        << "a fall shows only later: no second one at once";
    t += 1500ms;
    // The step is 1,440,000 * 0.7. The full cut for this loss would have been 1,440,000 * 0.4 *
    // 0.9 = 518,400.
    EXPECT_NEAR(double(c.update({.fraction_lost = 0.6, .sent_bps = 1'440'000}, t)), 1'008'000, 1)
        << "losses soon after are mostly those of the rate before: a smaller step";
    SendRateController other(2'000'000);
    // The step is taken from the 1,440,000 sent, not from this controller's own 2,000,000, which
    // would give 1,400,000.
    EXPECT_NEAR(double(other.update({.fraction_lost = 0.6, .sent_bps = 1'440'000, .shared_fall_at = t - 1s}, t)),
                1'008'000, 1)
        << "nor when another peer's path fell: this one is sent less since, and its losses are older";
    SendRateController deep(4'000'000);
    t += 250ms;
    // Uncapped, the cut would be 4,000,000 * 0.05 * 0.9 = 180,000; the step stops at 35%.
    EXPECT_EQ(deep.update({.fraction_lost = 0.05, .fraction_lost_now = 0.95, .sent_bps = 4'000'000}, t), 1'400'000u)
        << "never below a third or so in one step";
    SendRateController quick(1'000'000), slow(1'000'000);
    // Nine looks for quick and three for slow (i = 0, 4, 8) both span two seconds from first to
    // last, so both end two 8% climbs up.
    for (int i = 0; i <= 8; ++i) {
        t += 250ms;
        quick.update({.fraction_lost = 0.0, .fraction_lost_now = 0.0, .sent_bps = 1'000'000}, t);
        if (i % 4 == 0) slow.update({.fraction_lost = 0.0, .sent_bps = 1'000'000}, t);
    }
    EXPECT_NEAR(double(quick.rate_bps()), 1'000'000 * 1.08 * 1.08, 2'000.0);
    EXPECT_NEAR(double(slow.rate_bps()), 1'000'000 * 1.08 * 1.08, 2'000.0);
}

TEST(RateControl, AQuietPictureDoesNotLetTheRateRunAway) {
    auto t = RateClock::now();
    SendRateController c(1'000'000);
    // Thirty seconds at 8% each would multiply the rate by about ten; sending 300,000 of an
    // allowed 1,000,000 proves nothing about a higher rate.
    for (int i = 0; i < 30; ++i) {
        t += 1s;
        c.update({.fraction_lost = 0.0, .sent_bps = 300'000}, t);
    }
    EXPECT_LE(c.rate_bps(), 1'000'000u);
}

TEST(RateControl, RetransmissionWaitLeavesTimeForASecondTry) {
    EXPECT_EQ(retransmission_wait(std::nullopt), 300ms);
    EXPECT_EQ(retransmission_wait(1.0), 300ms);
    EXPECT_EQ(retransmission_wait(100.0), 400ms);
    EXPECT_EQ(retransmission_wait(900.0), 600ms);
}

TEST(RateControl, RoundTripFromAReportBlock) {
    // Our report left at 12:00:00.000 UTC on some day; the peer held it for 0.25 s and its answer
    // arrives 0.30 s after ours left.
    const int64_t sent_us = 1'800'000'000LL * 1'000'000;
    auto middle = [](int64_t us) {
        // 2,208,988,800 seconds lie between the NTP epoch of 1900 and the Unix one of 1970. The
        // low 16 bits of the seconds go on top, the fraction in 1/65536 s below.
        const uint64_t secs = uint64_t(us) / 1'000'000 + 2'208'988'800ull;
        return uint32_t(((secs & 0xFFFF) << 16) | ((uint64_t(us) % 1'000'000) * 65536 / 1'000'000));
    };
    const uint32_t lsr = middle(sent_us);
    const uint32_t dlsr = 65536 / 4;
    // 300 ms after sending, less the 250 ms held, leaves 50 ms. The tolerance covers the 1/65536 s
    // steps.
    const auto rtt = round_trip_from_report(lsr, dlsr, sent_us + 300'000);
    ASSERT_TRUE(rtt);
    EXPECT_NEAR(*rtt, 50.0, 0.1);
    EXPECT_FALSE(round_trip_from_report(lsr, dlsr, sent_us + 100'000)) << "answered before it was asked";
}

TEST(RateControl, ResendsJustAfterAFallDoNotReadAsHeavierLoss) {
    // 300 packets went out, then 150 once the rate halved; the 30 resent now answer losses of both.
    EXPECT_NEAR(*resent_share(30, 150, 300), 0.1, 1e-9);
    // The larger of the two packet counts is the divisor, whichever span it belongs to: 30 / 300,
    // not 30 / 450.
    EXPECT_NEAR(*resent_share(30, 300, 150), 0.1, 1e-9);
    EXPECT_NEAR(*resent_share(3, 300, 0), 0.01, 1e-9);
    EXPECT_FALSE(resent_share(10, 20, 300)) << "too few packets to judge";
}
