// The playout clock against arrival patterns of real paths: on time, behind repaired losses, and
// a stream that starts over.
#include "rtc/playout.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace mirun::rtc;
using namespace std::chrono_literals;
using Clock = PlayoutClock::Clock;

namespace {
constexpr uint32_t kFrameTicks = 3000;  // 30 fps at 90 kHz

// Dues of `n` pictures at 30 fps after 20 ms of path; pictures whose index `held` names arrive
// 90 ms late, all at the moment the picture after the last of them would (a repaired gap).
std::vector<Clock::time_point> dues(PlayoutClock& clock, Clock::time_point t0, int n, auto held,
                                    uint32_t ts0 = 1000) {
    std::vector<Clock::time_point> out;
    for (int i = 0; i < n; ++i) {
        auto arrival = t0 + 20ms + i * 33333us;
        if (held(i)) arrival += 90ms;
        out.push_back(clock.due(ts0 + uint32_t(i) * kFrameTicks, arrival));
    }
    return out;
}
}  // namespace

TEST(PlayoutClock, OnTimePicturesGoOnAsTheyArrive) {
    PlayoutClock clock;
    const auto t0 = Clock::now();
    const auto d = dues(clock, t0, 90, [](int) { return false; });
    for (int i = 0; i < 90; ++i) EXPECT_LE(d[i] - (t0 + 20ms + i * 33333us), 1ms) << i;
    EXPECT_LE(clock.delay(), 1ms);
}

TEST(PlayoutClock, PicturesSpreadByThePathsOwnJitterGoOnAsTheyArrive) {
    PlayoutClock clock;
    const auto t0 = Clock::now();
    // Up to 15 ms of spread, as a busy machine or a frame of many packets gives, without losses.
    const auto spread = [](int i) { return std::chrono::microseconds((i * 7919) % 15000); };
    for (int i = 0; i < 300; ++i) {
        const auto arrival = t0 + 20ms + i * 33333us + spread(i);
        EXPECT_LE(clock.due(1000 + uint32_t(i) * kFrameTicks, arrival) - arrival, 1ms) << i;
    }
    EXPECT_LE(clock.delay(), 1ms);
}

TEST(PlayoutClock, PicturesBehindRepairedLossesKeepTheirPace) {
    PlayoutClock clock;
    const auto t0 = Clock::now();
    // Every 10th picture and the two after it wait for a retransmission, as 1-3 % loss does.
    const auto d = dues(clock, t0, 300, [](int i) { return i % 10 < 3 && i >= 10; });
    EXPECT_GE(clock.delay(), 80ms);
    EXPECT_LE(clock.delay(), 100ms);
    // Once the delay is learnt, no two pictures go on within a few milliseconds of each other.
    for (int i = 100; i < 300; ++i) EXPECT_GE(d[i] - d[i - 1], 25ms) << i;
}

TEST(PlayoutClock, AStreamStartingOverIsNotLate) {
    PlayoutClock clock;
    const auto t0 = Clock::now();
    dues(clock, t0, 60, [](int) { return false; });
    // The sender starts again with another clock: its pictures seem seconds late.
    const auto t1 = t0 + 3s;
    const auto d = dues(clock, t1, 30, [](int) { return false; }, 1000 + 90000u * 7);
    EXPECT_LE(d.back() - (t1 + 20ms + 29 * 33333us), 1ms);
    EXPECT_LE(clock.delay(), 1ms);
}

TEST(PlayoutClock, APictureAfterAnOutageGoesOnAtOnce) {
    PlayoutClock clock;
    const auto t0 = Clock::now();
    dues(clock, t0, 150, [](int i) { return i % 10 < 3 && i >= 10; });
    ASSERT_GE(clock.delay(), 80ms);
    // The path is cut for 3 s; the sender's clock runs on, and the first picture after the cut is
    // the keyframe it was asked for, on time.
    const auto t1 = t0 + 150 * 33333us + 3s;
    const uint32_t ts1 = 1000 + uint32_t(150 + 90) * kFrameTicks;
    const auto d = dues(clock, t1, 30, [](int) { return false; }, ts1);
    for (int i = 0; i < 30; ++i) EXPECT_LE(d[i] - (t1 + 20ms + i * 33333us), 1ms) << i;
}
