/*
 * Checks the colour detection on small generated pictures, then the layer passes on a real
 * SharedState. The picture tests sit on both sides of each threshold. The layer test is one
 * continuous story: each step relies on the flags left by the one before, so its blocks cannot be
 * reordered.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "app/compose/key_color.hpp"
#include "app/state/state.hpp"

namespace mirun::app {
namespace {

// A square of n by n identical pixels. Only the order in which the bytes are read depends on the
// format; the bytes themselves are stored as given.
base::VideoFrame solid(std::array<uint8_t, 4> px, uint32_t format = base::kFormatRgba, uint32_t n = 64) {
    base::VideoFrame f;
    f.width = n;
    f.height = n;
    f.format = format;
    for (uint32_t i = 0; i < n * n; ++i) f.data.insert(f.data.end(), px.begin(), px.end());
    return f;
}

// `share` of the pixels take `px`, the rest neutral grey, spread evenly.
base::VideoFrame mixed(std::array<uint8_t, 4> px, float share) {
    base::VideoFrame f = solid({128, 128, 128, 255}, base::kFormatRgba, 32);
    // The fraction of i * share wraps once per chosen pixel: a share of 0.2 picks about every
    // fifth. At 32x32 the picture has 4096 bytes, so both detectors use a step of 1 and see all
    // 1024 pixels, which keeps the shares close to what was asked for.
    size_t n = f.data.size() / 4;
    for (size_t i = 0; i < n; ++i)
        if (std::fmod(i * share, 1.0f) + share >= 1.0f) std::copy(px.begin(), px.end(), f.data.begin() + i * 4);
    return f;
}

TEST(KeyColor, DetectsTheBackdrop) {
    struct Case {
        base::VideoFrame frame;
        uint8_t want;
    } cases[] = {
        {solid({0, 255, 0, 255}), 1},
        {solid({0, 0, 255, 255}), 2},
        {solid({0, 0, 255, 255}, base::kFormatBgra), 0},  // the same bytes read as red
        {solid({255, 0, 255, 255}), 3},
        {solid({100, 130, 100, 255}), 0},  // a margin of exactly 30 is not green
        {solid({100, 131, 100, 255}), 1},
        {mixed({0, 255, 0, 255}, 0.10f), 0},
        {mixed({0, 255, 0, 255}, 0.20f), 1},
        {base::VideoFrame{{1, 2, 3}, 1, 1, 28}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_key_color(c.frame), c.want);
}

TEST(KeyColor, TiesFavourBlueThenMagenta) {
    base::VideoFrame f = solid({0, 255, 0, 255});
    size_t n = f.data.size() / 4;
    for (size_t i = 0; i < n; i += 2) f.data[i * 4] = 0, f.data[i * 4 + 1] = 0, f.data[i * 4 + 2] = 255;
    EXPECT_EQ(detect_key_color(f), 2);
}

TEST(KeyColor, OwnTransparencyNeedsMoreThanTwoPercent) {
    // About 30 of 1024 pixels are see-through here and about 10 in the next case; the limit lies
    // at 20.48.
    EXPECT_TRUE(has_own_transparency(mixed({0, 0, 0, 10}, 0.03f)));
    EXPECT_FALSE(has_own_transparency(mixed({0, 0, 0, 10}, 0.01f)));
    EXPECT_FALSE(has_own_transparency(base::VideoFrame{{0, 0}, 1, 1, 28}));
}

TEST(KeyColor, SpeakingColourAndHsl) {
    EXPECT_EQ(speak_color(0x0000ff, 0), 0x0000ffu);
    // Red has S = 1 and L = 0.5, so full level lifts L to 0.7. That gives c = 0.6 and m = 0.4,
    // hence 1.0 for red and 0.4, or 102, for the others.
    EXPECT_EQ(unpack_rgb(speak_color(pack_rgb({255, 0, 0}), 1)), (Rgb{255, 102, 102}));
    // White has no hue and counts as hue 0, so the added saturation of 0.3 tints it red while L
    // falls to 0.8: 0.86 gives 219 and 0.74 gives 189.
    EXPECT_EQ(unpack_rgb(speak_color(pack_rgb({255, 255, 255}), 1)), (Rgb{219, 189, 189}));
    EXPECT_EQ(unpack_rgb(hsl_to_rgb(0, 1, 0.5f)), (Rgb{255, 0, 0}));
    EXPECT_EQ(unpack_rgb(hsl_to_rgb(1.0f / 3, 1, 0.5f)), (Rgb{0, 255, 0}));
    EXPECT_EQ(unpack_rgb(hsl_to_rgb(2.0f / 3, 1, 0.5f)), (Rgb{0, 0, 255}));
    EXPECT_EQ(unpack_rgb(hsl_to_rgb(0.5f, 0, 0.25f)), (Rgb{64, 64, 64}));
    // A NaN hue is expected to end in sector 0 and come out as red.
    EXPECT_EQ(unpack_rgb(hsl_to_rgb(std::nanf(""), 1, 0.5f)), (Rgb{255, 0, 0}));
}

TEST(KeyColor, LayerPassFollowsThePictures) {
    auto state = SharedState::create();
    {
        // The guard lives in its own block because the pass below takes the same lock.
        auto layers = state->layers.lock();
        for (auto [kind, n] : {std::pair{LayerKind::game_screen, "game screen"},
                               {LayerKind::selected_source, "WGC monitor 0"},
                               {LayerKind::spout_sender, "Cam A"},
                               {LayerKind::peer, "peer:u1"},
                               {LayerKind::peer, "peer:u2"}})
            layers->push_back(default_layer(kind, n, layers->size()));
        (*layers)[0].chroma = true;
        (*layers)[3].chroma = true;
        (*layers)[4].chroma = true;
        (*layers)[4].ck_explicit = true;
    }
    // KeySource keeps bare pointers, so both pictures have to outlive the calls that use them.
    auto green = solid({0, 255, 0, 255});
    auto see_through = mixed({0, 0, 0, 0}, 0.05f);
    // The third value marks the source as spout, without which its alpha would not be sampled. No
    // check is due, yet all three layers are decided because none has been checked before.
    detect_layer_key_colors(*state, {{"game screen", &green}, {"WGC monitor 0", &green}, {"Cam A", &see_through, true}},
                            false);
    {
        auto layers = state->layers.lock();
        EXPECT_FALSE((*layers)[0].chroma);
        EXPECT_TRUE((*layers)[1].chroma && (*layers)[1].chroma_auto);
        EXPECT_EQ((*layers)[1].auto_key, 1);
        EXPECT_TRUE((*layers)[2].alpha);
        EXPECT_FALSE((*layers)[2].chroma);
        (*layers)[1].chroma = false;  // the user switches keying off
    }
    // Already decided and not due, so the layer is passed over before its picture is looked at.
    detect_layer_key_colors(*state, {{"WGC monitor 0", &green}}, false);
    EXPECT_FALSE(state->layers.lock()->at(1).chroma);
    // The periodic check keeps that choice, but still follows a picture that lost its own alpha.
    detect_layer_key_colors(*state, {{"WGC monitor 0", &green}, {"Cam A", &green, true}}, true);
    EXPECT_FALSE(state->layers.lock()->at(1).chroma);
    // The spout layer still had alpha on, so it does not count as switched off, and the opaque
    // green picture moves it to keying.
    EXPECT_TRUE(state->layers.lock()->at(2).chroma);
    EXPECT_FALSE(state->layers.lock()->at(2).alpha);
    state->layers.lock()->at(1).key_checked = false;  // a new decision (the cut-out toggled) starts over
    detect_layer_key_colors(*state, {{"WGC monitor 0", &green}}, false);
    EXPECT_TRUE(state->layers.lock()->at(1).chroma);

    // Peers: a frame without backdrop keeps the last key; an explicit choice is never touched.
    state->compose.layer_frames.lock()->emplace("peer:u1", solid({0, 0, 255, 255}));
    state->compose.layer_frames.lock()->emplace("peer:u2", solid({0, 0, 255, 255}));
    // Without a readback only the CPU frames are examined. The second peer's layer is skipped for
    // its explicit choice, although its picture is just as blue.
    key_color_readback(*state);
    EXPECT_EQ(state->layers.lock()->at(3).auto_key, 2);
    EXPECT_EQ(state->layers.lock()->at(4).auto_key, 0);
    // Plain grey yields code 0, which is not written, so the blue key from the previous pass
    // remains.
    state->compose.layer_frames.lock()->at("peer:u1") = solid({128, 128, 128, 255});
    key_color_readback(*state);
    EXPECT_EQ(state->layers.lock()->at(3).auto_key, 2);
}

}  // namespace
}  // namespace mirun::app
