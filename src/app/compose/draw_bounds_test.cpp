#include "app/compose/draw_bounds.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/compose/draw.hpp"

namespace mirun::app {
namespace {

constexpr uint32_t W = 320, H = 180;

base::VideoFrame solid_frame() {
    base::VideoFrame f;
    f.width = 64;
    f.height = 36;
    f.data.assign(size_t{64} * 36 * 4, 200);
    return f;
}

// Layers with what a peer may send, and one ordinary layer on top of them.
TEST(DrawBounds, ExtremeRectanglesAndStylesNeitherThrowNorDrawOutsideTheCanvas) {
    const float nan = std::nanf(""), inf = std::numeric_limits<float>::infinity();
    const NormRect wild[] = {
        {0.2f, 0.2f, 0, 0.5f}, {-2, 0.1f, 0.5f, 0.5f}, {0, 0, 1e30f, 1e30f}, {-1e30f, 0, 1e30f, 0.5f},
        {nan, 0, 0.5f, 0.5f},  {0, 0, inf, 0.5f},      {1e30f, 1e30f, 1, 1},
    };
    std::vector<LayerState> layers;
    for (const auto& r : wild) {
        LayerState l = default_layer(LayerKind::peer, "peer:" + std::to_string(layers.size()), layers.size());
        l.rect = r;
        l.border_width = 1e30f;
        l.border_radius = inf;
        l.avatar_scale = nan;
        l.trim = {nan, -5, 0, 0};
        l.bounce_offset = 1e30f * 180 * 0.05f;
        l.mask = static_cast<MaskShape>(layers.size() % 4);
        layers.push_back(l);
    }
    LayerState ok = default_layer(LayerKind::peer, "peer:ok", layers.size());
    ok.rect = {0.5f, 0.5f, 0.25f, 0.25f};
    layers.push_back(ok);
    const uint8_t ok_index = static_cast<uint8_t>(layers.size() - 1);

    bound_layers_for_drawing(layers, W, H);
    const base::VideoFrame frame = solid_frame();
    std::vector<uint8_t> px(size_t{W} * H * 4, 0), hit(size_t{W} * H, kHitNone);
    CpuComposeInputs in;
    in.layers = &layers;
    in.frame_of = [&](const std::string&) { return &frame; };
    ASSERT_NO_THROW(composite_layers_cpu({px.data(), W, H}, hit.data(), in));
    ASSERT_NO_THROW(draw_overlays_cpu({px.data(), W, H}, layers, {}, 0));
    // The ordinary layer still shows where it stands.
    EXPECT_EQ(hit[size_t{H * 5 / 8} * W + W * 5 / 8], ok_index);
    for (uint8_t h : hit) EXPECT_TRUE(h == kHitNone || h < layers.size());

    const LayerState& far = layers[6];
    EXPECT_LE(far.rect.x, kDrawReach);
    EXPECT_EQ(layers[4].rect.w, 0.0f);  // NaN position: not drawn at all
    EXPECT_EQ(layers[0].rect.w, 0.0f);
    EXPECT_EQ(layers[1].rect.x, -2.0f);  // partly off the canvas is allowed
}

}  // namespace
}  // namespace mirun::app
