#include "app/layers/layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/layers/color.hpp"
#include "app/layers/layer_setters.hpp"

namespace mirun::app {
namespace {

TEST(LayerList, DefaultRectStepsThroughFivePositions) {
    const float expected[] = {0.15f, 0.21f, 0.27f, 0.33f, 0.39f, 0.15f};
    for (size_t n = 0; n < 6; ++n) {
        LayerState l = default_layer(LayerKind::spout_sender, "x", n);
        EXPECT_FLOAT_EQ(l.rect.x, expected[n]) << n;
        EXPECT_FLOAT_EQ(l.rect.y, expected[n]) << n;
        EXPECT_FLOAT_EQ(l.rect.w, 0.5f);
    }
}

TEST(LayerKinds, TheKindNotTheNameSaysWhatALayerIs) {
    struct Case {
        LayerKind kind;
        const char* name;
        bool own, from_room;
        std::optional<std::string> peer;
    } cases[] = {
        {LayerKind::game_screen, "game screen", false, false, {}},
        {LayerKind::selected_source, "WGC monitor 0", true, false, {}},
        {LayerKind::spout_sender, "VSeeFace", true, false, {}},
        // A sender may be called anything; its name does not make it a peer or an image.
        {LayerKind::spout_sender, "peer:12345678", true, false, {}},
        {LayerKind::spout_sender, "image:3", true, false, {}},
        {LayerKind::avatar_image, "avatar image", true, false, {}},
        {LayerKind::peer, "peer:12345678", false, true, "12345678"},
        {LayerKind::image, "image:0", false, false, {}},
        {LayerKind::item, "item:abc:2", false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LayerState l = default_layer(c.kind, c.name, 0);
        EXPECT_EQ(is_own_source(l.kind), c.own);
        EXPECT_EQ(is_from_room(l.kind), c.from_room);
        EXPECT_EQ(peer_user_id(l), c.peer);
        EXPECT_EQ(badge_user_id(l, std::string(c.name), std::string("me")),
                  c.peer ? c.peer : std::string("me"));
        // Only Spout layers depend on their sender being listed and allowed.
        const bool spout = c.kind == LayerKind::spout_sender;
        EXPECT_TRUE(is_avatar_role(l, false, true));
        EXPECT_EQ(is_avatar_role(l, true, true), !spout);
        EXPECT_EQ(is_avatar_role(l, false, false), !spout);
    }
    EXPECT_EQ(badge_user_id(default_layer(LayerKind::spout_sender, "Cam", 0), std::string("Other"),
                            std::string("me")),
              std::nullopt);
}

TEST(LayerList, RemoveAndFindByNameOrKind) {
    std::vector<LayerState> layers{default_layer(LayerKind::spout_sender, "a", 0),
                                   default_layer(LayerKind::peer, "peer:1", 1),
                                   default_layer(LayerKind::game_screen, "b", 2)};
    EXPECT_EQ(find_layer_of_kind(layers, LayerKind::peer), 1u);
    EXPECT_EQ(find_layer_of_kind(layers, LayerKind::image), std::nullopt);
    retain_layers_except(layers, "peer:1");
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[1].name, "b");
    EXPECT_EQ(find_layer_index(layers, "b"), 1u);
}

TEST(HitTest, MapsCanvasFractionsOntoTheMask) {
    const CanvasSize c{4, 2};
    // Row 0: layer 0, none, layer 1 (front over 0), layer 0; row 1: none, 2, 2, 7.
    const std::vector<uint8_t> mask{0, 255, 1, 0, 255, 2, 2, 7};
    struct Case {
        float x, y;
        std::optional<uint8_t> want;
    } cases[] = {
        {0.0f, 0.0f, 0},   {1.0f, 1.0f, 7},          {0.3f, 0.2f, std::nullopt},
        {0.5f, 0.0f, 1},   {-0.01f, 0.5f, std::nullopt}, {1.01f, 0.5f, std::nullopt},
        {0.5f, 1.01f, std::nullopt}, {std::nanf(""), 0.5f, std::nullopt}, {0.26f, 0.6f, 2},
    };
    for (const auto& k : cases) EXPECT_EQ(hit_test_mask(mask, c, k.x, k.y), k.want) << k.x << "," << k.y;
    // A mask shorter than the canvas never reads past its end.
    EXPECT_EQ(hit_test_mask(std::span(mask).first(3), c, 1.0f, 1.0f), std::nullopt);
    EXPECT_EQ(hit_test_mask(mask, CanvasSize{0, 0}, 0.5f, 0.5f), std::nullopt);
}

TEST(HitTest, IndicesPast254SaturateToNone) {
    EXPECT_EQ(hit_index_byte(0), 0);
    EXPECT_EQ(hit_index_byte(254), 254);
    EXPECT_EQ(hit_index_byte(255), kHitNone);
    EXPECT_EQ(hit_index_byte(256), kHitNone);  // would wrap onto layer 0
    const CanvasSize c = canvas_size();
    base::Locked<std::vector<uint8_t>> hit_mask{std::vector<uint8_t>(size_t{c.width} * c.height, kHitNone)};
    hit_mask.lock()->back() = hit_index_byte(300);
    EXPECT_EQ(hit_test(hit_mask, 1.0f, 1.0f), std::nullopt);
    hit_mask.lock()->back() = 3;
    EXPECT_EQ(hit_test(hit_mask, 1.0f, 1.0f), 3);
}

TEST(ParseHexColor, Table) {
    struct Case {
        const char* text;
        uint32_t want;
    } cases[] = {
        {"#7c6aff", 0xFF6A7C}, {"7c6aff", 0xFF6A7C}, {"##7c6aff", 0xFF6A7C}, {"#7C6AFF", 0xFF6A7C},
        {"#fff", 0},           {"#7c6aff0", 0},      {"", 0},                {"#zz6aff", 0xFF6A00},
        {"#7cé", 0},           {"#7c6agg", 0x006A7C},
    };
    for (const auto& k : cases) EXPECT_EQ(parse_hex_color(k.text), k.want) << k.text;
    EXPECT_EQ(format_hex_color(unpack_rgb(0xFF6A7C)), "#7c6aff");
}

TEST(LayerSetters, ClampTable) {
    namespace c = layer_change;
    struct Case {
        const char* what;
        LayerChange change;
        std::function<void(const LayerState&)> check;
    } cases[] = {
        {"radius -5", c::BorderRadius{-5}, [](auto& l) { EXPECT_EQ(l.border_radius, 0); }},
        {"threshold 1.7", c::Threshold{1.7f}, [](auto& l) { EXPECT_EQ(l.threshold, 1); }},
        {"threshold -0.2", c::Threshold{-0.2f}, [](auto& l) { EXPECT_EQ(l.threshold, 0); }},
        {"threshold NaN", c::Threshold{std::nanf("")}, [](auto& l) { EXPECT_EQ(l.threshold, 0); }},
        {"transform big", c::AvatarTransform{10, 0.8f, -0.9f},
         [](auto& l) {
             EXPECT_EQ(l.avatar_scale, 6.0f);
             EXPECT_EQ(l.avatar_offset[0], 0.5f);
             EXPECT_EQ(l.avatar_offset[1], -0.5f);
         }},
        {"transform small", c::AvatarTransform{0.1f, 0, 0}, [](auto& l) { EXPECT_EQ(l.avatar_scale, 0.2f); }},
        {"bg transparent", c::Background{"#102030", "405060", true, 7},
         [](auto& l) {
             EXPECT_EQ(l.bg_rgba, (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 0}));
             EXPECT_EQ(l.bg_rgba2, (std::array<uint8_t, 4>{0x40, 0x50, 0x60, 0}));
             EXPECT_EQ(l.grad_dir, 4);
         }},
        {"bg opaque", c::Background{"#102030", "#405060", false, 0},
         [](auto& l) {
             EXPECT_EQ(l.bg_rgba[3], 255);
             EXPECT_EQ(l.grad_dir, 0);
         }},
        {"border", c::Border{"#7c6aff", -2},
         [](auto& l) {
             EXPECT_EQ(l.border_rgb, (std::array<uint8_t, 3>{124, 106, 255}));
             EXPECT_EQ(l.border_width, 0);
         }},
        {"chroma off keeps auto", c::Chroma{false},
         [](auto& l) {
             EXPECT_FALSE(l.chroma);
             EXPECT_TRUE(l.chroma_auto);
             EXPECT_FALSE(l.ck_explicit);
         }},
        {"mask", c::Mask{mask_shape_or_none("rect169")}, [](auto& l) { EXPECT_EQ(l.mask, MaskShape::rect169); }},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        LayerState l = default_layer(LayerKind::peer, "peer:1", 0);
        l.chroma_auto = true;
        l.ck_explicit = true;
        base::Locked<std::vector<LayerState>> layers{std::vector<LayerState>{l}};
        auto name = update_layer_field(layers, 0, k.change);
        EXPECT_EQ(name, "peer:1");
        k.check(layers.lock()->at(0));
    }
    EXPECT_EQ(mask_shape_or_none("Circle"), MaskShape::none);
}

TEST(LayerSetters, IndexPastTheEndChangesNothing) {
    base::Locked<std::vector<LayerState>> layers{std::vector<LayerState>{default_layer(LayerKind::spout_sender, "a", 0)}};
    EXPECT_EQ(update_layer_field(layers, 1, layer_change::BorderRadius{9}), std::nullopt);
    EXPECT_EQ(layers.lock()->at(0).border_radius, 0);
}

TEST(LayerVisual, TakeAndApplyKeepsTheOtherFields) {
    LayerState a = default_layer(LayerKind::peer, "peer:1", 0),
               b = default_layer(LayerKind::peer, "peer:1", 3);
    a.mask = MaskShape::square;
    a.locked = true;
    a.trim = {0.1f, 0, 0, 0};
    b.visible = false;
    b.display_name = "B";
    apply_visual_to_layer(b, visual_from_layer(a));
    EXPECT_EQ(visual_from_layer(b), visual_from_layer(a));
    EXPECT_FALSE(b.visible);
    EXPECT_EQ(b.display_name, "B");
}

}  // namespace
}  // namespace mirun::app
