#include "app/layers/layer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/layers/color.hpp"
#include "app/layers/layer_setters.hpp"
#include "app/state/state.hpp"

namespace mirun::app {
namespace {

TEST(LayerJson, KeysInDeclarationOrderAndShortestFloats) {
    LayerState l = default_layer(LayerKind::peer, "peer:3fa9c01b", 0);
    l.threshold = 0.15f;
    l.border_radius = std::numeric_limits<float>::quiet_NaN();
    l.avatar_offset = {std::numeric_limits<float>::infinity(), -0.1f};
    std::string text = layer_state_json_text(l);
    EXPECT_NE(text.find("\"threshold\":0.15,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"border_radius\":null"), std::string::npos);
    EXPECT_NE(text.find("\"avatar_offset\":[null,-0.1]"), std::string::npos);
    EXPECT_NE(text.find("\"rect\":{\"x\":0.15,\"y\":0.15,\"w\":0.5,\"h\":0.5}"), std::string::npos);
    EXPECT_NE(text.find("\"border_width\":3.0"), std::string::npos);
    EXPECT_EQ(text.find("bounce_phase"), std::string::npos);

    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    const std::vector<std::string> expected{
        "name", "rect", "chroma", "alpha", "chroma_rgb", "threshold", "chroma_auto", "ck_explicit", "share_recv",
        "mask", "border_radius", "bg_rgba", "bg_rgba2", "grad_dir", "trim", "base_trim_top", "corner_mask",
        "src_rect", "src_w", "src_h", "nat_sized", "display_name", "title", "speaking", "alpha_pack", "locked",
        "visible", "avatar_scale", "avatar_offset", "border_rgb", "border_width", "bounce_on_speak", "speak_shift",
        "brighten_on_speak"};
    EXPECT_EQ(keys, expected);
}

TEST(LayerList, DefaultRectStepsThroughFivePositions) {
    const float expected[] = {0.15f, 0.21f, 0.27f, 0.33f, 0.39f, 0.15f};
    for (size_t n = 0; n < 6; ++n) {
        LayerState l = default_layer(LayerKind::spout_sender, "x", n);
        EXPECT_FLOAT_EQ(l.rect.x, expected[n]) << n;
        EXPECT_FLOAT_EQ(l.rect.y, expected[n]) << n;
        EXPECT_FLOAT_EQ(l.rect.w, 0.5f);
    }
}

TEST(LayerVisualJson, ReadsObjectsArraysAndRejectsBadValues) {
    auto only_rect = parse_layer_visual(R"({"rect":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"extra":[1,2]})");
    ASSERT_TRUE(only_rect) << only_rect.error();
    LayerVisual expect;
    expect.rect = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(*only_rect, expect);

    auto empty = parse_layer_visual("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LayerVisual{});

    LayerVisual v;
    v.mask = MaskShape::rect169;
    v.threshold = 0.15f;
    v.grad_dir = 2;
    v.bg_rgba = {1, 2, 3, 4};
    v.locked = true;
    std::string written = layer_visual_json_text(v);
    EXPECT_NE(written.find("\n  \"threshold\": 0.15,\n"), std::string::npos) << written;
    auto back = parse_layer_visual(written);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, v);

    auto positional = parse_layer_visual(
        R"([{"x":0,"y":0,"w":1,"h":1},"circle",2,true,0.4,[1,2,3],[0,0,0,0],[0,0,0,0],1,[0,0,0,0],1.5,[0,0],[9,9,9],4,true,false,true])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->mask, MaskShape::circle);
    EXPECT_FLOAT_EQ(positional->avatar_scale, 1.5f);
    EXPECT_TRUE(positional->locked);
    EXPECT_FALSE(positional->speak_shift);

    for (const char* bad : {
             R"({"mask":"Circle"})", R"({"grad_dir":300})", R"({"rect":{"x":0.1}})", R"({"chroma":1})",
             R"({"chroma_rgb":[1,2,3,4]})", R"({"mask":"none","mask":"circle"})", R"({} x)", R"(null)",
             R"([{"x":0,"y":0,"w":1,"h":1},"circle",2,true,0.4,[1,2,3],[0,0,0,0],[0,0,0,0],1,[0,0,0,0],1.5,[0,0],[9,9,9],4,true,false,true,1])"}) {
        auto r = parse_layer_visual(bad);
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_NE(parse_layer_visual("null").error().find("struct LayerVisual"), std::string::npos);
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
    auto st = SharedState::create();
    st->hit_mask.lock()->back() = hit_index_byte(300);
    EXPECT_EQ(hit_test(*st, 1.0f, 1.0f), std::nullopt);
    st->hit_mask.lock()->back() = 3;
    EXPECT_EQ(hit_test(*st, 1.0f, 1.0f), 3);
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
        auto st = SharedState::create();
        LayerState l = default_layer(LayerKind::peer, "peer:1", 0);
        l.chroma_auto = true;
        l.ck_explicit = true;
        st->layers.lock()->push_back(l);
        auto name = update_layer_field(*st, 0, k.change);
        EXPECT_EQ(name, "peer:1");
        k.check(st->layers.lock()->at(0));
    }
    EXPECT_EQ(mask_shape_or_none("Circle"), MaskShape::none);
}

TEST(LayerSetters, IndexPastTheEndChangesNothing) {
    auto st = SharedState::create();
    st->layers.lock()->push_back(default_layer(LayerKind::spout_sender, "a", 0));
    EXPECT_EQ(update_layer_field(*st, 1, layer_change::BorderRadius{9}), std::nullopt);
    EXPECT_EQ(st->layers.lock()->at(0).border_radius, 0);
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
