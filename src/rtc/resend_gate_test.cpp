/*
 * Checks ResendGate at chosen offsets from one start time: first the wait between resends of one
 * packet, then the burst and the steady rate of a budget.
 */
#include "rtc/resend_gate.hpp"

#include <gtest/gtest.h>

using namespace mirun::rtc;
using namespace std::chrono_literals;

TEST(ResendGate, APacketIsResentOnceInAShortWhileAndResendsKeepToTheirShare) {
    auto t = ResendGate::Clock::now();
    ResendGate gate;
    gate.set_round_trip(250ms);  // a queue on the way
    EXPECT_TRUE(gate.admit(7, t));
    EXPECT_FALSE(gate.admit(7, t + 100ms)) << "its resend is still on its way";
    EXPECT_TRUE(gate.admit(8, t + 100ms));
    EXPECT_TRUE(gate.admit(7, t + 310ms)) << "asked again a round trip later: that resend was lost too";
    // 40 ms gives 48 ms, raised to the 50 ms floor; 8 went out at 100 ms, so 160 ms is late
    // enough.
    gate.set_round_trip(40ms);
    EXPECT_TRUE(gate.admit(8, t + 160ms)) << "a short path asks again sooner";

    // 960 kbit/s for resends: 100 packets a second, up to 25 at once.
    ResendGate bounded;
    bounded.set_budget(960'000);
    int burst = 0;
    for (uint16_t seq = 0; seq < 200; ++seq) burst += bounded.admit(seq, t) ? 1 : 0;
    EXPECT_EQ(burst, 25);
    int second = 0;
    for (int i = 1; i <= 1000; ++i) second += bounded.admit(static_cast<uint16_t>(1000 + i), t + i * 1ms) ? 1 : 0;
    EXPECT_NEAR(second, 100, 2);
}
