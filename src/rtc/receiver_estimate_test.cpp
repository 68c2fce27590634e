/*
 * Feeds ReceiverEstimate from a simulated bottleneck link and checks when it puts a bound on the
 * sender's rate and when it must not. Link sends frames on a 30 fps schedule, queues their packets
 * behind one another and asks for an estimate as each frame's last packet arrives. Time is
 * computed, not waited for: Clock::now only supplies the origin. The estimate is not fed back into
 * the sending, so each test sets the rates itself.
 */
#include "rtc/receiver_estimate.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mirun::rtc {
namespace {
using namespace std::chrono_literals;
using Clock = ReceiverEstimate::Clock;

// Frames of a 30 fps video sent as 1200-byte packets into a link of `link_bps` with a 40 ms delay
// and a queue without bound; the receiver's estimate after each frame.
struct Link {
    uint64_t link_bps;
    uint32_t timestamp_base = 0;
    Clock::time_point t0 = Clock::now();
    Clock::time_point free_at = t0;
    ReceiverEstimate est;
    int frame = 0;
    std::chrono::milliseconds extra_delay{0};

    uint64_t send(uint64_t frame_bytes) {
        // Taken from the frame count rather than added up, so rounding to microseconds does not
        // build up against the 3000-tick timestamp step.
        const auto sent = t0 + std::chrono::microseconds(int64_t(frame) * 1'000'000 / 30);
        const uint32_t ts = timestamp_base + uint32_t(frame) * 3000;
        for (uint64_t left = frame_bytes; left > 0;) {
            const uint64_t b = std::min<uint64_t>(left, 1200);
            left -= b;
            // A packet starts when the one before has left, or when its frame is sent if the link
            // is idle. At 2 Mbit/s, 1200 bytes hold the link for 4.8 ms.
            free_at = std::max(free_at, sent) + std::chrono::microseconds(b * 8 * 1'000'000 / link_bps);
            est.on_packet(ts, b, free_at + 40ms + extra_delay);
        }
        ++frame;
        return est.estimate(std::max(free_at, sent) + 40ms + extra_delay);  // as the frame has arrived
    }
    // The frame count and the link's backlog carry over from one run to the next; only the last
    // estimate is returned.
    uint64_t run(double seconds, uint64_t bps, uint64_t keyframe_bytes = 0) {
        uint64_t e = 0;
        for (int i = 0; i < int(seconds * 30); ++i)
            e = send(keyframe_bytes && frame % 150 == 0 ? keyframe_bytes : bps / 8 / 30);
        return e;
    }
};

TEST(ReceiverEstimate, AQueueThatNeverEmptiesBoundsTheRateUnderWhatArrives) {
    {
        Link l{2'000'000};
        EXPECT_EQ(l.run(10, 1'500'000, 60'000), ReceiverEstimate::kNoLimit)
            << "under the link, with a keyframe of a quarter second's bits every 5 s: no queue stands";
    }
    {
        Link l{2'000'000};
        l.run(5, 1'500'000);
        // Each frame needs 50 ms of link time every 33.3 ms, so the backlog grows by about 16.7 ms
        // a frame. The bounds below are 0.85 and 0.5 of 2 Mbit/s, with some slack.
        const uint64_t e = l.run(1.5, 3'000'000);
        EXPECT_LT(e, 1'750'000u) << "sent half again what the link carries";
        EXPECT_GE(e, 990'000u)
            << "under what arrives, which is the link, by at most half as the queue is deep";
        EXPECT_GT(l.est.standing_queue_ms(), 50);
        EXPECT_EQ(l.run(4, 1'000'000), ReceiverEstimate::kNoLimit) << "once the queue drained";
    }
    {
        Link l{2'000'000};
        l.run(5, 1'500'000);
        // Six frames build about 200 ms of queue. The last 500 ms still hold undelayed arrivals,
        // so only the 150 ms look can tell it.
        l.run(0.2, 4'000'000);
        EXPECT_NE(l.est.estimate(l.free_at + 40ms), ReceiverEstimate::kNoLimit)
            << "twice what the path carries: bounded within a quarter second of the queue filling";
    }
}

TEST(ReceiverEstimate, ADelayThatGrewAtOnceIsNoQueue) {
    // Another route, or a receiver fallen behind by a steady amount: every packet later alike.
    for (const auto step : {25ms, 60ms, 120ms}) {
        Link l{2'000'000};
        l.run(5, 1'000'000);
        l.extra_delay = step;
        uint64_t least = ReceiverEstimate::kNoLimit;
        // The least of the estimates is kept because a bound could come and be lifted again before
        // the last frame.
        for (int i = 0; i < 6 * 30; ++i) least = std::min(least, l.send(1'000'000 / 8 / 30));
        EXPECT_EQ(least, ReceiverEstimate::kNoLimit) << step.count() << " ms";
    }
}

TEST(ReceiverEstimate, APathWhoseDelayGrewIsNoQueueOnceItStays) {
    Link l{2'000'000};
    l.run(5, 1'000'000);
    uint64_t e = ReceiverEstimate::kNoLimit;
    for (int i = 0; i < 30; ++i) {  // 60 ms later over a second, as a filling queue would be
        l.extra_delay += 2ms;
        e = std::min(e, l.send(1'000'000 / 8 / 30));
    }
    EXPECT_NE(e, ReceiverEstimate::kNoLimit) << "at first it looks like a queue";
    // Four seconds outlast the three after which a delay that stays is taken as the new baseline.
    EXPECT_EQ(l.run(4, 1'000'000), ReceiverEstimate::kNoLimit)
        << "one that does not drain under the bound is none";
    uint64_t least = ReceiverEstimate::kNoLimit;
    for (int i = 0; i < 8 * 30; ++i) least = std::min(least, l.send(1'000'000 / 8 / 30));
    EXPECT_EQ(least, ReceiverEstimate::kNoLimit) << "and the new delay is the path's own";
}

// From 0xFFFF0000 the 32-bit timestamp wraps at the 22nd step of 3000. From 0 the restart shifts
// the delay by 10 s, past the 1 s jump limit, so the history is dropped.
TEST(ReceiverEstimate, TimestampsThatWrapOrJumpAreNoQueue) {
    for (const uint32_t base : {0xFFFF0000u, 0u}) {
        Link l{2'000'000, base};
        l.run(4, 1'000'000);
        if (base == 0) l.timestamp_base -= 900'000;  // the sender's timestamps restart 10 s back
        EXPECT_EQ(l.run(6, 1'000'000), ReceiverEstimate::kNoLimit) << std::hex << base;
    }
}

}  // namespace
}  // namespace mirun::rtc
