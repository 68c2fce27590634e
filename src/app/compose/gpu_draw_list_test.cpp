/*
 * Checks the step that turns layers and their sources into draw records, by value alone: no device
 * is made and nothing is drawn. Each test of the list sets up layers, pairs them with sources and
 * compares fields of the returned records. Order matters, since a source names its layer by index.
 * Inputs left out keep their defaults, such as the 1280 x 720 canvas behind the badge arithmetic.
 */
#include "app/compose/gpu_draw_list.hpp"

#include <gtest/gtest.h>

namespace mirun::app {
namespace {

// The shared rect is 512 x 288 pixels on the default canvas, with its left edge at 128. The badge
// test computes from these numbers, so a new rect changes its expected values.
LayerState named(LayerKind kind, std::string name) {
    LayerState l;
    l.name = std::move(name);
    l.kind = kind;
    l.rect = {0.1f, 0.1f, 0.4f, 0.4f};
    return l;
}

LayerSource pixels(uint32_t w = 4, uint32_t h = 4) {
    return SharedPixelsSource{std::make_shared<std::vector<uint8_t>>(w * h * 4), 7, w, h, true};
}

// Hidden layers get a source too, so a layer missing from a result was left out by the builder and
// not for want of a picture.
std::vector<LayerSourceItem> every(const std::vector<LayerState>& layers) {
    std::vector<LayerSourceItem> v;
    for (size_t i = 0; i < layers.size(); ++i) v.push_back({i, pixels()});
    return v;
}

TEST(GpuDrawList, KeyModeOfManualColours) {
    // The grey row pins the tie: with three equal channels the answer is green, not red or blue.
    const std::vector<std::pair<std::array<uint8_t, 3>, uint8_t>> cases = {
        {{0, 255, 0}, 1}, {{0, 0, 255}, 2}, {{255, 0, 255}, 3}, {{128, 128, 128}, 1}, {{200, 100, 50}, 0}};
    for (auto [rgb, want] : cases) EXPECT_EQ(key_mode_of_rgb(rgb), want);
    // The layer's own choice: off, automatic detection, or the manual colour.
    std::vector<LayerState> layers = {named(LayerKind::spout_sender, "a"),
                                      named(LayerKind::spout_sender, "b"),
                                      named(LayerKind::spout_sender, "c")};
    // Layer b has a detected key of 3 and layer c only a manual blue, so modes 3 and 2 show which
    // field was read. Layer a has chroma off and must report 0.
    layers[1].chroma = true;
    layers[1].chroma_auto = true;
    layers[1].auto_key = 3;
    layers[2].chroma = true;
    layers[2].chroma_rgb = {0, 0, 255};
    auto src = every(layers);
    auto out = build_gpu_layer_list({.layers = layers, .sources = src});
    ASSERT_EQ(out.draws.size(), 3u);
    EXPECT_EQ(out.draws[0].chroma_mode, 0);
    EXPECT_EQ(out.draws[1].chroma_mode, 3);
    EXPECT_EQ(out.draws[2].chroma_mode, 2);
}

TEST(GpuDrawList, SpeakingEffectsTouchOnlyColourAndLift) {
    std::vector<LayerState> layers = {named(LayerKind::spout_sender, "a"),
                                      named(LayerKind::spout_sender, "b")};
    for (auto& l : layers) {
        l.brighten_on_speak = true;
        l.chroma = true;
        l.bounce_offset = 6;
        l.speak_level = 0.5f;
    }
    // The layers now differ only in speaking. Both have speak_level 0.5, so brightness 0.5 against
    // 1.0 comes from the flag, not from the level.
    layers[1].speaking = true;
    auto src = every(layers);
    auto out = build_gpu_layer_list({.layers = layers,
                                     .sources = src,
                                     .speak_color = [](uint32_t c, float level) { return level > 0 ? 0x010203u : c; }});
    EXPECT_FLOAT_EQ(out.draws[0].brightness, 0.5f);
    EXPECT_FLOAT_EQ(out.draws[1].brightness, 1.0f);
    EXPECT_EQ(out.draws[0].chroma_mode, out.draws[1].chroma_mode);
    EXPECT_FLOAT_EQ(out.draws[0].bounce_px, 6);
    // The packed colour unpacks from the low byte up: 0x010203 gives 3, 2, 1.
    EXPECT_EQ(out.draws[0].ring_rgb, (std::array<uint8_t, 3>{3, 2, 1}));
}

TEST(GpuDrawList, BadgesFollowTheirOwnerAndVanishBelowFourPixels) {
    std::vector<LayerState> layers = {
        named(LayerKind::peer, "peer:abc"), named(LayerKind::selected_source, "WGC monitor 0"),
        named(LayerKind::image, "image:1"), named(LayerKind::peer, "peer:tiny")};
    layers[3].rect = {0, 0, 30.f / 1280, 30.f / 720};  // 30 px: a 10 % badge is 3 px
    auto bmp = render::Bitmap{std::make_shared<std::vector<uint8_t>>(16), 2, 2};
    // Badges are keyed by bare user id: abc belongs to the layer peer:abc, while me reaches the
    // capture layer through own_layer_name and my_user_id. The image layer matches neither way.
    std::unordered_map<std::string, BadgeEntry> badges = {
        {"abc", {true, 20, 0, 0, bmp}}, {"me", {true, 20, 10, -10, bmp}}, {"tiny", {true, 10, 0, 0, bmp}}};
    auto src = every(layers);
    auto out = build_gpu_layer_list({.layers = layers,
                                     .sources = src,
                                     .peer_badges = &badges,
                                     .own_layer_name = "WGC monitor 0",
                                     .my_user_id = "me"});
    ASSERT_TRUE(out.draws[0].badge.has_value());
    // 0.4 x 720 = 288 px shorter side, 20 % = 57.6 px, centred at 85 % of the frame.
    const float size = 57.6f, left = 0.1f * 1280 + 0.4f * 1280 * 0.85f - size / 2;
    EXPECT_NEAR(out.draws[0].badge_rect[0], left / 1280, 1e-6);
    EXPECT_NEAR(out.draws[0].badge_rect[2], size / 1280, 1e-6);
    EXPECT_TRUE(out.draws[1].badge.has_value());
    // The x offset counts in percent of the layer's width: 10 moves the centre from 85 % to 95 %,
    // so the left edge goes from 534.4 to 585.6 pixels.
    EXPECT_NEAR(out.draws[1].badge_rect[0], (0.1f * 1280 + 0.4f * 1280 * 0.95f - size / 2) / 1280, 1e-6);
    EXPECT_FALSE(out.draws[2].badge.has_value());
    EXPECT_FALSE(out.draws[3].badge.has_value());
}

TEST(GpuDrawList, AlphaPackOnlyWhenTheFrameHasTheRecordedSize) {
    std::vector<LayerState> layers = {named(LayerKind::peer, "peer:a"), named(LayerKind::peer, "peer:b"),
                                      named(LayerKind::peer, "peer:c")};
    for (auto& l : layers) {
        l.chroma = true;
        l.chroma_rgb = {0, 255, 0};
    }
    // The recorded size and the green key are the same for all three layers, so only the source
    // decides: a matching frame, one two rows short, and a sender of the right size.
    std::vector<LayerSourceItem> src = {{0, pixels(4, 8)}, {1, pixels(4, 6)}, {2, SpoutSenderSource{"s", 4, 8, 87, 9}}};
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> recv = {
        {"peer:a", {4, 8}}, {"peer:b", {4, 8}}, {"peer:c", {4, 8}}};
    auto out = build_gpu_layer_list({.layers = layers, .sources = src, .alpha_pack_recv = &recv});
    EXPECT_TRUE(out.draws[0].alpha_packed);
    EXPECT_TRUE(out.draws[0].alpha);
    // Packed alpha replaces the colour key: chroma is still on for this layer, yet its mode is 0.
    EXPECT_EQ(out.draws[0].chroma_mode, 0);
    EXPECT_FALSE(out.draws[1].alpha_packed);
    EXPECT_EQ(out.draws[1].chroma_mode, 1);
    EXPECT_FALSE(out.draws[2].alpha_packed);  // a Spout sender is never packed
}

TEST(GpuDrawList, SendListAndHitIndicesInAndOutOfShareMode) {
    std::vector<LayerState> layers = {named(LayerKind::game_screen, "game screen"),
                                      named(LayerKind::peer, "peer:x"),
                                      named(LayerKind::selected_source, "WGC monitor 0"),
                                      named(LayerKind::image, "image:3"),
                                      named(LayerKind::item, "item:u:1"),
                                      named(LayerKind::avatar_image, "avatar image")};
    layers[5].visible = false;  // hidden local layer: sent, not drawn
    layers[2].mask = MaskShape::circle;
    layers[2].chroma = true;
    auto src = every(layers);
    auto out = build_gpu_layer_list({.layers = layers, .sources = src, .build_send = true});
    EXPECT_EQ(out.draws.size(), 5u);
    EXPECT_EQ(out.hit_indices, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
    ASSERT_EQ(out.send_draws.size(), 4u);  // game screen, capture, image, hidden avatar
    EXPECT_TRUE(out.send_keys.empty());
    // The capture is sent plain: its circle mask, its key and its place on the canvas stay local,
    // and the send record covers the full frame.
    EXPECT_EQ(out.send_draws[1].mask, 0);
    EXPECT_EQ(out.send_draws[1].chroma_mode, 0);
    EXPECT_EQ(out.send_draws[1].rect, (std::array<float, 4>{0, 0, 1, 1}));
    auto kept = build_gpu_layer_list({.layers = layers, .sources = src, .build_send = true, .send_keeps_chroma = true});
    EXPECT_EQ(kept.send_draws[1].chroma_mode, 1);

    // Share mode: local captures are grabbed as the game screen; the game screen is sent first.
    std::vector<LayerState> shared = {
        named(LayerKind::selected_source, "WGC monitor 0"), named(LayerKind::peer, "peer:x"),
        named(LayerKind::game_screen, "game screen"), named(LayerKind::image, "image:3")};
    auto ssrc = every(shared);
    const NormRect frame{0.7f, 0.6f, 0.25f, 0.3f};
    auto s = build_gpu_layer_list(
        {.layers = shared, .sources = ssrc, .build_send = true, .share_rect = frame, .share_shape = ShareShape::circle});
    // The capture at index 0 answers with 2, the index of the game screen, so a hit on either
    // gives the same layer.
    EXPECT_EQ(s.hit_indices, (std::vector<uint8_t>{2, 1, 2, 3}));
    EXPECT_EQ(s.send_keys, (std::vector<uint8_t>{0, 1}));
    // The circle shape reaches only the entry laid in the share frame; the game screen keeps mask
    // 3.
    EXPECT_EQ(s.send_draws[0].mask, 3);
    EXPECT_EQ(s.send_draws[1].mask, 1);
    EXPECT_EQ(s.send_draws[1].rect, (std::array<float, 4>{frame.x, frame.y, frame.w, frame.h}));
    // Without a game screen, only the local layers in the share frame.
    std::vector<LayerState> alone = {named(LayerKind::selected_source, "WGC monitor 0"),
                                     named(LayerKind::peer, "peer:x")};
    auto asrc = every(alone);
    auto a = build_gpu_layer_list(
        {.layers = alone, .sources = asrc, .build_send = true, .share_rect = frame, .share_shape = ShareShape::rect169});
    EXPECT_EQ(a.hit_indices, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(a.send_keys, (std::vector<uint8_t>{1}));
    EXPECT_EQ(a.send_draws[0].mask, 3);
}

}  // namespace
}  // namespace mirun::app
