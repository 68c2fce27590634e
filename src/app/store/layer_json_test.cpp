/*
 * Checks the JSON text of layers and visual records from outside: key order, float printing, and
 * which inputs the reader takes or refuses. The first test searches a written layer and then
 * parses it again to list its keys. The second sends partial, empty, written and positional
 * records through the reader and ends with texts that must fail.
 */
#include "app/store/layer_json.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace mirun::app {
namespace {

TEST(LayerJson, KeysInDeclarationOrderAndShortestFloats) {
    LayerState l = default_layer(LayerKind::peer, "peer:3fa9c01b", 0);
    l.threshold = 0.15f;
    // JSON has no NaN or infinity, so both must come out as null, alone and inside an array.
    l.border_radius = std::numeric_limits<float>::quiet_NaN();
    l.avatar_offset = {std::numeric_limits<float>::infinity(), -0.1f};
    std::string text = layer_state_json_text(l);
    // The closing comma matters: without it a widened 0.15000000596046448 would match as well.
    EXPECT_NE(text.find("\"threshold\":0.15,"), std::string::npos) << text;
    EXPECT_NE(text.find("\"border_radius\":null"), std::string::npos);
    EXPECT_NE(text.find("\"avatar_offset\":[null,-0.1]"), std::string::npos);
    EXPECT_NE(text.find("\"rect\":{\"x\":0.15,\"y\":0.15,\"w\":0.5,\"h\":0.5}"), std::string::npos);
    EXPECT_NE(text.find("\"border_width\":3.0"), std::string::npos);
    EXPECT_EQ(text.find("bounce_phase"), std::string::npos);

    // The library's default object type sorts its keys, which would lose the order under test.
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

TEST(LayerVisualJson, ReadsObjectsArraysAndRejectsBadValues) {
    auto only_rect = parse_layer_visual(R"({"rect":{"x":0.1,"y":0.2,"w":0.3,"h":0.4},"extra":[1,2]})");
    ASSERT_TRUE(only_rect) << only_rect.error();
    LayerVisual expect;
    expect.rect = {0.1f, 0.2f, 0.3f, 0.4f};
    EXPECT_EQ(*only_rect, expect);

    auto empty = parse_layer_visual("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LayerVisual{});

    // Only a field set away from its default can reveal a key that the writer and the reader spell
    // differently, so a new field should be given a value here too.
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

    // Seventeen values in the order of the reader's key table. The rectangle stays an object
    // because it has no positional form.
    auto positional = parse_layer_visual(
        R"([{"x":0,"y":0,"w":1,"h":1},"circle",2,true,0.4,[1,2,3],[0,0,0,0],[0,0,0,0],1,[0,0,0,0],1.5,[0,0],[9,9,9],4,true,false,true])");
    ASSERT_TRUE(positional) << positional.error();
    EXPECT_EQ(positional->mask, MaskShape::circle);
    EXPECT_FLOAT_EQ(positional->avatar_scale, 1.5f);
    EXPECT_TRUE(positional->locked);
    EXPECT_FALSE(positional->speak_shift);

    // One broken rule per text: letter case, number range, incomplete rectangle, number for a
    // bool, array length, repeated key, trailing text, null, and 18 elements for 17 keys.
    for (const char* bad : {
             R"({"mask":"Circle"})", R"({"grad_dir":300})", R"({"rect":{"x":0.1}})", R"({"chroma":1})",
             R"({"chroma_rgb":[1,2,3,4]})", R"({"mask":"none","mask":"circle"})", R"({} x)", R"(null)",
             R"([{"x":0,"y":0,"w":1,"h":1},"circle",2,true,0.4,[1,2,3],[0,0,0,0],[0,0,0,0],1,[0,0,0,0],1.5,[0,0],[9,9,9],4,true,false,true,1])"}) {
        auto r = parse_layer_visual(bad);
        EXPECT_FALSE(r) << bad;
    }
    EXPECT_NE(parse_layer_visual("null").error().find("struct LayerVisual"), std::string::npos);
}

}  // namespace
}  // namespace mirun::app
