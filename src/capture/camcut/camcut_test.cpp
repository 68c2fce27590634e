#include "capture/camcut/camcut.hpp"

#include <gtest/gtest.h>

#include "capture/camcut/camcut_model.hpp"
#include "capture/camcut/fake_camera.hpp"

#include <algorithm>

namespace mirun::capture {
namespace {

base::VideoFrame patterned_frame(uint32_t w, uint32_t h, uint32_t format = base::kFormatBgra) {
    base::VideoFrame f;
    f.width = w, f.height = h, f.format = format;
    f.data.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < f.data.size(); ++i) f.data[i] = static_cast<uint8_t>(i * 31 + i / 4096);
    return f;
}

TEST(Camcut, SamplingPairsAreTheQuarterPointsOfEachCell) {
    struct Case {
        uint64_t length, cell, a, b;
    } cases[] = {{1280, 0, 1, 5}, {1280, 1, 8, 11}, {1280, 2, 15, 18}, {1280, 191, 1275, 1278},
                 {720, 0, 0, 2},  {720, 1, 4, 6},   {720, 191, 717, 719}};
    for (auto c : cases) {
        auto pairs = sampling_pairs(0, c.length);
        EXPECT_EQ(pairs[c.cell].a, c.a) << c.length << "/" << c.cell;
        EXPECT_EQ(pairs[c.cell].b, c.b) << c.length << "/" << c.cell;
    }
    EXPECT_EQ(sampling_pairs(100, 1280)[0].a, 101u);
}

TEST(Camcut, BgraAndRgbaOfOnePictureGiveTheSameInput) {
    auto bgra = patterned_frame(320, 240);
    auto rgba = bgra;
    rgba.format = base::kFormatRgba;
    for (size_t i = 0; i < rgba.data.size(); i += 4) std::swap(rgba.data[i], rgba.data[i + 2]);
    CamcutState a, b;
    a.roi = b.roi = {0, 0, 320, 240};
    sample_input(a, bgra);
    sample_input(b, rgba);
    EXPECT_EQ(a.input, b.input);
    // Red plane first: byte 2 of the first sampled BGRA pixels.
    const uint8_t* d = bgra.data.data();
    size_t stride = bgra.row_bytes();
    auto rows = sampling_pairs(0, 240);
    auto cols = sampling_pairs(0, 320);
    unsigned sum = d[rows[0].a * stride + cols[0].a * 4 + 2] + d[rows[0].a * stride + cols[0].b * 4 + 2] +
                   d[rows[0].b * stride + cols[0].a * 4 + 2] + d[rows[0].b * stride + cols[0].b * 4 + 2];
    EXPECT_FLOAT_EQ(a.input[0], static_cast<float>(sum / 1020.0));
}

std::vector<float> patch(size_t r0, size_t r1, size_t c0, size_t c1, size_t limit = SIZE_MAX) {
    std::vector<float> m(kMaskCells, 0.0f);
    size_t n = 0;
    for (size_t r = r0; r <= r1; ++r)
        for (size_t c = c0; c <= c1 && n < limit; ++c, ++n) m[r * kMaskSide + c] = 1.0f;
    return m;
}

TEST(Camcut, RoiFollowsThePersonWithHysteresisAndSnapsToTheGrid) {
    CamcutState s;
    s.frame_w = 1280, s.frame_h = 720;
    struct Case {
        Roi from;
        std::vector<float> mask;
        Roi want;
    } cases[] = {
        // Margins of 266.67 px inside 44.8..373.33: x kept; rows 0..191 at the frame edge: y kept.
        {{0, 0, 1280, 720}, patch(0, 191, 40, 151), {0, 0, 1280, 720}},
        // Person to the region's left edge, not the frame's: x recomputed (step 40, margin 128).
        {{320, 0, 640, 720}, patch(0, 191, 0, 191), {160, 0, 960, 720}},
        // 19 person cells: the whole frame; 20: a region around the patch.
        {{320, 180, 640, 360}, patch(100, 101, 100, 109, 19), {0, 0, 1280, 720}},
        {{0, 0, 1280, 720}, patch(100, 101, 100, 109, 20), {640, 360, 120, 45}},
        // A value of exactly 0.5 is no person cell.
        {{320, 180, 640, 360}, std::vector<float>(kMaskCells, 0.5f), {0, 0, 1280, 720}},
    };
    for (auto& c : cases) {
        s.roi = c.from;
        s.prev_mask.clear();
        track_roi(s, c.mask);
        EXPECT_EQ(s.roi, c.want) << roi_text(c.from) << " -> " << roi_text(s.roi);
    }
}

TEST(Camcut, PreviousMaskMovesWithTheRegion) {
    CamcutState s;
    s.frame_w = 1280, s.frame_h = 720;
    s.roi = {0, 0, 1280, 720};
    s.prev_mask.assign(kMaskCells, 0.0f);
    for (size_t r = 0; r < kMaskSide; ++r)
        for (size_t c = 0; c < 96; ++c) s.prev_mask[r * kMaskSide + c] = 1.0f;  // left half of the frame
    auto mask = patch(40, 150, 20, 70);
    track_roi(s, mask);
    ASSERT_NE(s.roi, (Roi{0, 0, 1280, 720}));
    ASSERT_EQ(s.prev_mask.size(), kMaskCells);
    // The new region's cells over the frame's left half keep 1, those right of x = 640 are 0.
    for (size_t c = 0; c < kMaskSide; ++c) {
        double x = s.roi.x + (c + 0.5) * s.roi.w / 192.0;
        float v = s.prev_mask[96 * kMaskSide + c];
        if (x < 630) {
            EXPECT_NEAR(v, 1.0f, 1e-4f) << c;
        } else if (x > 650) {
            EXPECT_NEAR(v, 0.0f, 1e-4f) << c;
        }
    }
}

TEST(Camcut, BadFramesAndBrokenModelsGiveTheirTexts) {
    CamcutState s;
    auto zero_h = patterned_frame(1280, 0);
    EXPECT_EQ(run_camcut(s, zero_h).error(), "bad frame 1280x0");
    auto zero_w = patterned_frame(0, 720);
    EXPECT_EQ(run_camcut(s, zero_w).error(), "bad frame 0x720");
    auto short_frame = patterned_frame(64, 64);
    short_frame.data.resize(100);
    EXPECT_EQ(run_camcut(s, short_frame).error(), "bad frame 64x64");

    const std::string broken = "broken";
    auto loaded = load_camcut_model({reinterpret_cast<const uint8_t*>(broken.data()), broken.size()});
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind("model: ", 0), 0u) << loaded.error();
}

// The real model on a real portrait, set into a wider camera frame over the colour of the wall:
// the person is opaque, the wall behind is transparent, and the region of interest closes in.
TEST(Camcut, CutsThePersonOutOfARealPhoto) {
    auto photo = load_fake_camera_png(MIRUN_CAMCUT_PHOTO);
    ASSERT_TRUE(photo) << photo.error();
    ASSERT_EQ(photo->width, 256u);
    constexpr uint32_t kW = 640, kH = 360, kLeft = 192, kTop = 104;
    base::VideoFrame camera;
    camera.width = kW, camera.height = kH;
    camera.data.resize(static_cast<size_t>(kW) * kH * 4);
    const uint8_t* wall = photo->data.data() + (20 * 256 + 170) * 4;
    for (size_t i = 0; i < camera.data.size(); i += 4) std::copy(wall, wall + 4, camera.data.begin() + i);
    for (uint32_t y = 0; y < 256; ++y)
        std::copy_n(photo->data.begin() + y * 256 * 4, 256 * 4, camera.data.begin() + ((y + kTop) * kW + kLeft) * 4);

    auto state = load_camcut_model(camcut_model_bytes());
    ASSERT_TRUE(state) << state.error();
    base::VideoFrame frame;
    for (int i = 0; i < 4; ++i) {
        frame = camera;
        auto r = run_camcut(*state, frame);
        ASSERT_TRUE(r) << r.error();
        apply_mask_alpha(frame, *r);
    }
    EXPECT_LT(state->roi.w * state->roi.h, kW * kH / 2) << roi_text(state->roi);
    EXPECT_GE(state->roi.x + state->roi.w, kLeft + 150) << roi_text(state->roi);

    struct Box {
        uint32_t x0, y0, x1, y1;
        bool person;
    } boxes[] = {
        {95, 35, 135, 80, true},    // face
        {40, 130, 120, 220, true},  // suit
        {158, 0, 182, 60, false},   // wall right of the head
        {60, 0, 78, 14, false},     // wall left of the hair
    };
    for (auto b : boxes) {
        size_t good = 0, all = 0;
        for (uint32_t y = b.y0; y < b.y1; ++y)
            for (uint32_t x = b.x0; x < b.x1; ++x, ++all) {
                uint8_t a = frame.data[(static_cast<size_t>(y + kTop) * kW + x + kLeft) * 4 + 3];
                good += b.person ? a >= 200 : a <= 50;
            }
        EXPECT_GE(good * 10, all * 9) << b.x0 << "," << b.y0 << " person=" << b.person << " " << good << "/" << all;
    }
    // Far from the person, outside the region, nothing shows.
    EXPECT_EQ(frame.data[(10 * kW + 10) * 4 + 3], 0);
}

}  // namespace
}  // namespace mirun::capture
