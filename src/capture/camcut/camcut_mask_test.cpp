#include "capture/camcut/camcut_mask.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace mirun::capture {
namespace {

TEST(CamcutMask, AlphaCurveIsClosedBelow116OpenAbove132AndSteepBetween) {
    auto curve = alpha_curve();
    for (int i = 0; i <= 115; ++i) EXPECT_EQ(curve[i], 0) << i;
    for (int i = 133; i <= 255; ++i) EXPECT_EQ(curve[i], 255) << i;
    const uint8_t between[] = {7, 22, 43, 68, 95, 122, 149, 173, 194, 211, 225, 235, 242, 248, 251, 253, 254};
    for (int i = 116; i <= 132; ++i) EXPECT_EQ(curve[i], between[i - 116]) << i;
}

TEST(CamcutMask, GaussianKernelRadiusAndNormalisation) {
    struct Case {
        float sigma;
        size_t taps;
    } cases[] = {{2.0f, 11}, {3.56f, 19}, {0.1f, 3}, {0.0f, 3}};
    for (auto c : cases) {
        auto k = gaussian_kernel(c.sigma);
        EXPECT_EQ(k.size(), c.taps) << c.sigma;
        if (c.sigma > 0) {
            EXPECT_NEAR(std::accumulate(k.begin(), k.end(), 0.0f), 1.0f, 1e-5f);
            EXPECT_GT(k[k.size() / 2], k.front());
        }
    }
}

// A uniform mask is unchanged by the blur, so only the temporal blend moves it.
TEST(CamcutMask, TemporalBlendMovesSmallChangesByATenthAndTakesLargeOnesWhole) {
    struct Case {
        float prev, now, want;
    } cases[] = {{0.20f, 0.25f, 0.205f}, {0.20f, 0.55f, 0.375f}, {0.1f, 0.9f, 0.9f}};
    for (auto c : cases) {
        std::vector<float> prev(kMaskCells, c.prev), mask(kMaskCells, c.now);
        postprocess_mask(prev, mask, 2.0f, 2.0f);
        EXPECT_NEAR(mask[1000], c.want, 1e-5f) << c.prev << " -> " << c.now;
        EXPECT_NEAR(prev[1000], c.want, 1e-5f);  // the previous mask becomes the blended one
    }
    std::vector<float> none, mask(kMaskCells, 0.3f);
    postprocess_mask(none, mask, 2.0f, 2.0f);
    EXPECT_NEAR(mask[5], 0.3f, 1e-5f);  // a first frame is not blended
    EXPECT_EQ(none.size(), kMaskCells);
}

// Places a filled block of `cells` cells (rows of `width`) at (row, col); values well above 0.5
// survive a tiny blur.
void block(std::vector<float>& m, size_t row, size_t col, size_t width, size_t cells) {
    for (size_t i = 0; i < cells; ++i) m[(row + i / width) * kMaskSide + col + i % width] = 1.0f;
}

TEST(CamcutMask, BlobsUnderEightPercentOfTheLargestAreDroppedExceptNearKeptCells) {
    struct Case {
        size_t small;
        bool kept;
    } cases[] = {{79, false}, {80, true}};
    for (auto c : cases) {
        std::vector<float> prev, m(kMaskCells, 0.0f);
        block(m, 10, 10, 40, 1000);
        block(m, 150, 100, 10, c.small);
        auto out = postprocess_mask(prev, m, 0.01f, 0.01f);
        EXPECT_EQ(m[152 * kMaskSide + 105] > 0.5f, c.kept) << c.small;
        EXPECT_EQ(out.mask[152 * kMaskSide + 105] > 127, c.kept);
        EXPECT_NEAR(out.mask_fg_pct, (1000.0f + (c.kept ? c.small : 0)) * 100 / kMaskCells, 1e-3f);
    }
    // A lone component stays however small; a dropped one's cells within two of a kept cell stay.
    std::vector<float> prev, lone(kMaskCells, 0.0f);
    block(lone, 100, 100, 2, 4);
    postprocess_mask(prev, lone, 0.01f, 0.01f);
    EXPECT_GT(lone[100 * kMaskSide + 100], 0.5f);

    std::vector<float> near(kMaskCells, 0.0f);
    prev.clear();
    block(near, 0, 0, 40, 1000);  // rows 0..24, columns 0..39
    near[26 * kMaskSide + 41] = 0.9f;  // two rows below, two columns right of the corner: kept
    near[28 * kMaskSide + 45] = 0.9f;  // its own blob further out: cleared
    postprocess_mask(prev, near, 0.01f, 0.01f);
    EXPECT_GT(near[26 * kMaskSide + 41], 0.5f);
    EXPECT_EQ(near[28 * kMaskSide + 45], 0.0f);
}

base::VideoFrame grey_frame(uint32_t w, uint32_t h) {
    base::VideoFrame f;
    f.width = w, f.height = h;
    f.data.assign(static_cast<size_t>(w) * h * 4, 77);
    return f;
}

TEST(CamcutMask, AlphaIsWrittenOverTheRegionAndClearedOutsideIt) {
    CutoutResult r{{320, 180, 640, 360}, std::vector<uint8_t>(kMaskCells, 124), 0};
    auto f = grey_frame(1280, 720);
    apply_mask_alpha(f, r);
    auto alpha = [&](size_t x, size_t y) { return f.data[(y * 1280 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(319, 400), 0);
    EXPECT_EQ(alpha(960, 400), 0);
    EXPECT_EQ(alpha(320, 180), 194);
    EXPECT_EQ(alpha(959, 539), 194);
    for (size_t i = 0; i < f.data.size(); i += 4) ASSERT_EQ(f.data[i], 77);  // colour untouched

    // The whole frame: nothing cleared; one column narrower: that column cleared.
    struct Case {
        uint64_t w;
        uint8_t last_column;
    } cases[] = {{1280, 255}, {1279, 0}};
    for (auto c : cases) {
        auto g = grey_frame(1280, 720);
        apply_mask_alpha(g, {{0, 0, c.w, 720}, std::vector<uint8_t>(kMaskCells, 133), 0});
        EXPECT_EQ(g.data[(100 * 1280 + 1279) * 4 + 3], c.last_column) << c.w;
        EXPECT_EQ(g.data[(100 * 1280 + 5) * 4 + 3], 255);
    }
}

TEST(CamcutMask, UnusableInputLeavesTheFrameAlone) {
    auto f = grey_frame(64, 64);
    apply_mask_alpha(f, {{0, 0, 64, 64}, std::vector<uint8_t>(kMaskCells - 1, 0), 0});
    auto g = grey_frame(64, 64);
    g.data.resize(g.data.size() - 1);
    apply_mask_alpha(g, {{0, 0, 64, 64}, std::vector<uint8_t>(kMaskCells, 0), 0});
    auto h = grey_frame(64, 64);
    apply_mask_alpha(h, {{10, 0, 60, 64}, std::vector<uint8_t>(kMaskCells, 0), 0});
    EXPECT_EQ(f.data[3], 77);
    EXPECT_EQ(g.data[3], 77);
    EXPECT_EQ(h.data[3], 77);
}

}  // namespace
}  // namespace mirun::capture
