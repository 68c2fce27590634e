/*
 * Drives the quantizer in a closed loop against a made-up picture: each frame's quantizer is
 * chosen, the bits it would cost are computed, and the size is reported back before the next
 * choice. The tests then look at the bits spent in each second, the largest keyframe and the
 * coarsest quantizer, for changing pictures, a changed rate and costs at both extremes.
 */
#include "encode/codec/frame_quantizer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace mirun::encode {
namespace {

// A picture whose frames cost `cost(frame)` bits at quantizer 0, halving every 6 steps, keys
// five times a predicted frame's cost; a keyframe each second.
struct Run {
    std::vector<double> second_bits;  // by second
    double largest_key = 0;
    int coarsest_used = 0;
};

Run run(FrameQuantizer& q, int seconds, uint32_t fps, const std::function<double(int)>& cost,
        const std::function<void(int)>& at_frame = {}) {
    Run r;
    for (int i = 0; i < seconds * static_cast<int>(fps); ++i) {
        // Runs before choose, so a rate set here already governs this frame.
        if (at_frame) at_frame(i);
        const bool key = i % fps == 0;
        const int qp = q.choose(key);
        const double bits = (key ? 5 : 1) * cost(i) * std::exp2(-qp / 6.0);
        // Whole bytes are reported, as an encoder would, while the totals below keep the exact
        // bits.
        q.took(key, qp, static_cast<size_t>(bits / 8));
        if (i % fps == 0) r.second_bits.push_back(0);
        r.second_bits.back() += bits;
        if (key) r.largest_key = std::max(r.largest_key, bits);
        r.coarsest_used = std::max(r.coarsest_used, qp);
    }
    return r;
}

TEST(FrameQuantizer, EverySecondKeepsNearTheRateWhateverThePictureCosts) {
    struct Case {
        std::string what;
        std::function<double(int)> cost;
    };
    const uint64_t rate = 1'500'000;
    const Case cases[] = {
        {"a steady picture", [](int) { return 2e6; }},
        {"a still picture, then motion eight times as dear", [](int i) { return i < 45 ? 5e5 : 4e6; }},
        {"motion, then a still picture", [](int i) { return i < 45 ? 4e6 : 5e5; }},
        {"a cost that swings every frame", [](int i) { return i % 2 ? 1e6 : 3e6; }},
    };
    for (const auto& c : cases) {
        FrameQuantizer q(rate, 30, 1280 * 1440);
        const auto r = run(q, 6, 30, c.cost);
        // The first second learns the picture, and the second after a change may carry its burst.
        for (size_t s = 1; s < r.second_bits.size(); ++s) {
            // The pictures that change do so at frame 45, inside second 1, so second 2 is the one
            // after the change.
            if (s == 2) continue;
            EXPECT_LE(r.second_bits[s], 1.2 * rate) << c.what << ", second " << s;
            EXPECT_GE(r.second_bits[s], 0.6 * rate) << c.what << ", second " << s;
        }
        // At 1.5 Mbit/s a quarter second is 375000 bits, so a keyframe may reach 412500; choose
        // aims at no more than 0.9 of the bucket, 337500.
        EXPECT_LE(r.largest_key, 1.1 * rate / 4) << c.what << ": a keyframe fits a quarter second";
        EXPECT_LE(q.queued_bits(), 1.05 * rate / 4) << c.what;
    }
}

TEST(FrameQuantizer, ANewRateIsFollowedWithinASecond) {
    FrameQuantizer q(3'000'000, 30, 1280 * 1440);
    const auto r = run(q, 5, 30, [](int) { return 3e6; }, [&](int i) {
        // Frame 60 is the keyframe that opens second 2. That second is left unchecked as the time
        // to adapt; seconds 3 and 4 must stay within 1.2 times the new rate.
        if (i == 60) q.set_bitrate(500'000);
    });
    EXPECT_GE(r.second_bits[1], 2'400'000);
    EXPECT_LE(r.second_bits[3], 600'000);
    EXPECT_LE(r.second_bits[4], 600'000);
}

TEST(FrameQuantizer, APictureDearerThanThePathGoesToTheCoarsestAndNoFurther) {
    FrameQuantizer q(20'000, 30, 320 * 180);
    // One frame's share is about 667 bits, so 5e10 bits at quantizer 0 would call for a quantizer
    // well above 100, which the clamp has to stop.
    const auto r = run(q, 3, 30, [](int) { return 5e10; });
    EXPECT_EQ(r.coarsest_used, FrameQuantizer::kCoarsest);
    // A still picture is coded finely, but not finer than the eye sees.
    FrameQuantizer still(20'000'000, 30, 320 * 180);
    // choose returns nothing below kFinest, so a maximum equal to it means that every frame was
    // coded there.
    EXPECT_EQ(run(still, 2, 30, [](int) { return 1e3; }).coarsest_used, FrameQuantizer::kFinest);
}

}  // namespace
}  // namespace mirun::encode
