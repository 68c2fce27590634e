/*
 * Tests the style object at three levels. Single rules are applied to a prepared layer, a full
 * layer is written out and read back, and the send and receive functions run against a Participant
 * whose outgoing messages and layout record can be inspected. The expected key counts of 19, 16
 * and 12 recur, because they show which groups of keys a message has lost.
 */
#include "app/layout/style_props.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_test_support.hpp"

namespace mirun::app::layout {
namespace {

using layout::testing::Participant;
using nlohmann::json;

// The usual subject here, since the named key modes take effect only on a peer layer.
LayerState peer_layer() { return testing::test_layer("peer:aa", 0); }

// Each case applies one small object to a fresh layer and checks the fields it should change, or
// that they kept their starting values. Some of those values are set in the loop below; others,
// such as the border width of 3 behind "style solid alone", come from test_layer.
TEST(StyleProps, EachRuleAppliesAsSpecified) {
    struct Case {
        const char* what;
        std::string layer;
        json props;
        std::function<bool(const LayerState&)> holds;
    };
    const Case cases[] = {
        {"width with style none", "peer:aa", {{"borderWidth", 5}, {"borderStyle", "none"}},
         [](auto& l) { return l.border_width == 0; }},
        {"style solid alone", "peer:aa", {{"borderStyle", "solid"}}, [](auto& l) { return l.border_width == 3; }},
        {"negative width", "peer:aa", {{"borderWidth", -2}}, [](auto& l) { return l.border_width == 0; }},
        {"negative radius", "peer:aa", {{"borderRadius", -2}}, [](auto& l) { return l.border_radius == 0; }},
        {"circle false alone", "peer:aa", {{"circleMode", false}}, [](auto& l) { return l.mask == MaskShape::none; }},
        {"rect and circle", "peer:aa", {{"rectMode", true}, {"circleMode", true}},
         [](auto& l) { return l.mask == MaskShape::circle; }},
        {"rect alone", "peer:aa", {{"rectMode", true}}, [](auto& l) { return l.mask == MaskShape::rect169; }},
        {"square flag", "peer:aa", {{"squareMode", true}}, [](auto& l) { return l.mask == MaskShape::square; }},
        {"flags of the wrong type", "peer:aa", {{"circleMode", 1}, {"rectMode", "yes"}},
         [](auto& l) { return l.mask == MaskShape::square; }},
        {"no flags", "peer:aa", {{"bounceOnSpeak", true}},
         [](auto& l) { return l.mask == MaskShape::square && l.bounce_on_speak; }},
        {"alpha alone", "peer:aa", {{"bgAlpha", 0.5}},
         [](auto& l) { return l.bg_rgba[3] == 128 && l.bg_rgba2[3] == 128 && l.bg_rgba[0] == 9; }},
        {"colour alone keeps alpha", "peer:aa", {{"bgColor", "#112233"}},
         [](auto& l) { return l.bg_rgba == std::array<uint8_t, 4>{0x11, 0x22, 0x33, 40}; }},
        {"grad 7", "peer:aa", {{"bgGradDir", 7}}, [](auto& l) { return l.grad_dir == 4; }},
        {"grad -1", "peer:aa", {{"bgGradDir", -1}}, [](auto& l) { return l.grad_dir == 2; }},
        {"grad 2.5", "peer:aa", {{"bgGradDir", 2.5}}, [](auto& l) { return l.grad_dir == 2; }},
        {"threshold 1.7", "peer:aa", {{"ckThreshold", 1.7}}, [](auto& l) { return l.threshold == 1.0f; }},
        {"scale 0.05", "peer:aa", {{"avatarScale", 0.05}}, [](auto& l) { return l.avatar_scale == 0.2f; }},
        {"scale 9", "peer:aa", {{"avatarScale", 9}}, [](auto& l) { return l.avatar_scale == 6.0f; }},
        {"offset -2", "peer:aa", {{"avatarOffsetX", -2}, {"avatarOffsetY", 2}},
         [](auto& l) { return l.avatar_offset == std::array<float, 2>{-0.5f, 0.5f}; }},
        {"green on a peer", "peer:aa", {{"ckMode", "green"}},
         [](auto& l) { return l.chroma && l.chroma_auto && l.ck_explicit && l.auto_key == 1; }},
        {"blue on a peer", "peer:aa", {{"ckMode", "blue"}}, [](auto& l) { return l.chroma && l.auto_key == 2; }},
        {"auto on a peer", "peer:aa", {{"ckMode", "auto"}},
         [](auto& l) { return l.chroma && l.chroma_auto && !l.ck_explicit; }},
        {"custom on a peer", "peer:aa", {{"ckMode", "custom"}},
         [](auto& l) { return l.chroma && !l.chroma_auto && l.ck_explicit; }},
        {"off on a peer", "peer:aa", {{"ckMode", "off"}}, [](auto& l) { return !l.chroma; }},
        {"unknown mode", "peer:aa", {{"ckMode", "purple"}}, [](auto& l) { return !l.chroma && l.auto_key == 0; }},
        {"green on the avatar", "avatar image", {{"ckMode", "green"}}, [](auto& l) { return !l.chroma; }},
        {"true on the avatar", "avatar image", {{"ckMode", true}}, [](auto& l) { return l.chroma; }},
        {"five digits", "peer:aa", {{"borderColor", "#12345"}},
         [](auto& l) { return l.border_rgb == std::array<uint8_t, 3>{0, 0, 0}; }},
        {"colour name", "peer:aa", {{"ckColor", "red"}},
         [](auto& l) { return l.chroma_rgb == std::array<uint8_t, 3>{0, 0, 0}; }},
        {"bad red pair", "peer:aa", {{"borderColor", "#zz3344"}},
         [](auto& l) { return l.border_rgb == std::array<uint8_t, 3>{0, 0x33, 0x44}; }},
        {"not an object", "peer:aa", json::array({1}), [](auto& l) { return l.mask == MaskShape::square; }},
    };
    for (const auto& c : cases) {
        LayerState l = testing::test_layer(c.layer, 0);
        // The starting values differ from what the cases write, so an ignored key can be told from
        // an applied one: the mask stays square for flags of the wrong type, alpha stays 40 under
        // a new plate colour, and direction stays 2 for -1 and 2.5.
        l.mask = MaskShape::square;
        l.bg_rgba = {9, 9, 9, 40};
        l.grad_dir = 2;
        apply_style_props(l, c.props);
        EXPECT_TRUE(c.holds(l)) << c.what;
    }
}

// Fills the fields with distinct values, so that two swapped keys would show up after the round
// trip.
TEST(StyleProps, BuildingWritesAllNineteenKeysAndApplyingGivesTheLayerBack) {
    LayerState from = peer_layer();
    from.mask = MaskShape::rect169;
    from.border_width = 2.5f;
    from.border_rgb = {1, 2, 3};
    from.border_radius = 7;
    from.bounce_on_speak = true;
    from.speak_shift = false;
    from.chroma = true;
    from.chroma_auto = true;
    // Together with chroma_auto and auto_key 2 this is the state that reads as "blue".
    from.ck_explicit = true;
    from.auto_key = 2;
    from.threshold = 0.1f;
    from.chroma_rgb = {0, 0, 255};
    // Both plates need the same alpha here: only one bgAlpha is written, and applying it sets
    // both, so different values would not come back.
    from.bg_rgba = {10, 20, 30, 128};
    from.bg_rgba2 = {40, 50, 60, 128};
    from.grad_dir = 3;
    from.avatar_scale = 1.5f;
    from.avatar_offset = {0.25f, -0.125f};
    const json props = style_props_of_layer(from);
    EXPECT_EQ(props.size(), 19u);
    // 0.1f is not exactly 0.1. The object carries the widened float with its digits, not a
    // shortened decimal, so reading it back gives the same float.
    EXPECT_EQ(props["ckThreshold"].get<double>(), 0.10000000149011612);
    EXPECT_EQ(props["ckMode"], "blue");
    // 40, 50 and 60 are 28, 32 and 3c in hexadecimal; the alpha of 128 does not appear.
    EXPECT_EQ(props["bgColor2"], "#28323c");
    EXPECT_TRUE(props["bgGradDir"].is_number_integer());

    LayerState to = peer_layer();
    apply_style_props(to, props);
    // The fields compared one by one after this are checked in their own right, and the last
    // comparison builds the object again to show that a second pass changes nothing.
    EXPECT_EQ(visual_from_layer(to), visual_from_layer(from));
    EXPECT_EQ(to.ck_explicit, from.ck_explicit);
    EXPECT_EQ(to.chroma_auto, from.chroma_auto);
    EXPECT_EQ(to.auto_key, from.auto_key);
    EXPECT_EQ(to.bounce_on_speak, from.bounce_on_speak);
    EXPECT_EQ(style_props_of_layer(to), props);

    LayerState plain = testing::test_layer("camera", 0);
    plain.mask = MaskShape::circle;
    plain.border_width = 0;
    plain.border_rgb = {0, 0, 0};
    // Not a number, so it must be written as null; the key itself is still present.
    plain.avatar_scale = std::nanf("");
    const json p = style_props_of_layer(plain);
    EXPECT_EQ(p["borderStyle"], "none");
    EXPECT_EQ(p["circleMode"], true);
    EXPECT_EQ(p["squareMode"], false);
    EXPECT_EQ(p["rectMode"], false);
    EXPECT_EQ(p["borderColor"], "#000000");
    EXPECT_EQ(p["ckMode"], "off");
    EXPECT_TRUE(p["avatarScale"].is_null());
}

// Starts each case from the full 19 keys. Dropping the three key colour entries leaves 16, and
// dropping the four plate entries as well leaves 12.
TEST(StyleProps, MessagesLeaveOutTheKeyColourAndTheSharedScreensPlate) {
    const json all = style_props_of_layer(peer_layer());
    struct Case {
        std::string key;
        bool share_recv, share_mode;
        size_t keys;
        bool plate;
    } cases[] = {
        {"peer:aa", false, false, 19, true}, {"peer:aa", false, true, 19, true},
        {"peer:aa", true, false, 12, false}, {"camera", false, false, 16, true},
        {"camera", false, true, 12, false},
    };
    for (const auto& c : cases) {
        json p = all;
        filter_shared_style(p, c.key, c.share_recv, c.share_mode);
        EXPECT_EQ(p.size(), c.keys) << c.key << c.share_recv << c.share_mode;
        EXPECT_EQ(p.contains("bgAlpha"), c.plate) << c.key << c.share_recv << c.share_mode;
        // The key colour survives only where nothing at all was filtered.
        EXPECT_EQ(p.contains("ckMode"), c.keys == 19) << c.key;
    }
}

// Walks one participant through several states in turn, so later steps build on the layers and
// flags set earlier.
TEST(StyleProps, SendStyleOpRecordsAndBroadcastsOnlyForSynchronisedLayers) {
    Participant p("c0ffee00");
    p.set_own_layer("camera");
    for (const char* n : {"peer:aa", "camera", "item:aa:0", "image:1"}) p.add_layer(n);
    // An item and an image have no wire id here, so they must leave neither a message nor a
    // record.
    send_style_op(*p.st, "item:aa:0");
    send_style_op(*p.st, "image:1");
    EXPECT_TRUE(p.sent().empty());
    EXPECT_TRUE(p.st->layout.layout_host.lock()->props.empty());

    send_style_op(*p.st, "peer:aa");
    // The later checks for exactly one message count on sent() giving only what went out since the
    // previous call.
    auto sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "op");
    EXPECT_EQ(sent[0]["action"], "style");
    EXPECT_EQ(sent[0]["target"], "aa");
    EXPECT_EQ(sent[0]["props"].size(), 19u);

    {
        // The indices follow the order of the add_layer calls: 0 is the peer, 1 the camera. The
        // lock must be released before send_style_op, which takes it itself.
        auto layers = p.st->layers.lock();
        (*layers)[0].share_recv = true;
        (*layers)[1].avatar_scale = 2;
        (*layers)[1].mask = MaskShape::circle;
    }
    send_style_op(*p.st, "peer:aa");
    sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    for (const char* k : {"ckMode", "ckColor", "ckThreshold", "bgColor", "bgColor2", "bgAlpha", "bgGradDir"})
        EXPECT_FALSE(sent[0]["props"].contains(k)) << k;

    // From here the own layer is the shared screen. The message still goes out under the
    // participant's own id, although the layer has another name.
    p.st->capture.share_on.store(true);
    *p.st->capture.own_layer_name.lock() = "game screen";
    p.add_layer("game screen");
    {
        auto layers = p.st->layers.lock();
        // Given a scale and a shape on purpose, so the neutral values expected below can only come
        // from the sharing rule.
        layers->back().avatar_scale = 2;
        layers->back().mask = MaskShape::circle;
    }
    send_style_op(*p.st, "game screen");
    sent = p.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "c0ffee00");
    EXPECT_EQ(sent[0]["props"]["avatarScale"], 1.0);
    EXPECT_EQ(sent[0]["props"]["circleMode"], false);
    EXPECT_FALSE(sent[0]["props"].contains("bgColor"));
    // The record keeps the whole object, plate included.
    EXPECT_TRUE(p.st->layout.layout_host.lock()->props.at("c0ffee00").get().contains("bgColor"));

    // In mode B the same call that succeeded before must send nothing.
    p.st->layout.mode_b.store(true);
    send_style_op(*p.st, "peer:aa");
    EXPECT_TRUE(p.sent().empty());
}

// No layer belongs to "bb" or "cc", so only the record can show the result. The second message
// replaces the width and leaves circleMode in place, while nx is dropped as part of a rectangle.
TEST(StyleProps, AReceivedStyleIsMergedAndKeptForALayerThatComesLater) {
    Participant p("me");
    apply_shared_style(*p.st, "bb", json{{"circleMode", true}, {"nx", 0.5}, {"borderWidth", 4}});
    apply_shared_style(*p.st, "bb", json{{"borderWidth", 6}});
    // An array holds no keys to merge, yet the wire id still gets its empty record.
    apply_shared_style(*p.st, "cc", json::array());
    auto lh = p.st->layout.layout_host.lock();
    EXPECT_EQ(lh->props.at("bb").get(), (json{{"circleMode", true}, {"borderWidth", 6}}));
    EXPECT_EQ(lh->props.at("cc").get(), json::object());
}

}  // namespace
}  // namespace mirun::app::layout
