/*
 * Checks the aspect fit and the share switch on a RoomWire, whose state the tests fill and whose
 * sent messages they read back. Each case writes the layer list and shared records by hand, calls
 * the function, then looks up layers by name. The expected widths rest on a 1280 by 720 canvas.
 * The fit's cases also count messages, since a refitted frame with a wire id is published.
 */
#include "app/layout/share_mode.hpp"

#include <gtest/gtest.h>

#include "app/state/room_wire.hpp"

namespace mirun::app::layout {
namespace {

using app::testing::RoomWire;

LayerKind kind_of(const std::string& name) {
    if (name.starts_with("peer:")) return LayerKind::peer;
    if (name == "game screen") return LayerKind::game_screen;
    return LayerKind::selected_source;
}

// Sizes left at 0 stand for a picture whose size is not known yet, which the fit passes over.
LayerState layer(const std::string& name, NormRect rect, uint32_t src_w = 0, uint32_t src_h = 0) {
    LayerState l = default_layer(kind_of(name), name, 0);
    l.rect = rect;
    l.src_w = src_w;
    l.src_h = src_h;
    return l;
}

// Hands back a copy, so later changes to the list don't show in it. A missing name fails the test
// but lets it run on with a default layer.
LayerState find(SharedState& st, const std::string& name) {
    for (const auto& l : *st.layers.lock())
        if (l.name == name) return l;
    ADD_FAILURE() << name;
    return {};
}

TEST(AspectFit, OnceAFrameTakesItsPicturesAspect) {
    RoomWire room("aaaaaaaa", std::nullopt);
    auto& st = *room.state;
    LayerState circle = layer("peer:cccccccc", {0, 0, 0.3f, 0.5f}, 1920, 1080);
    circle.mask = MaskShape::circle;
    LayerState narrow = layer("peer:dddddddd", {0.1f, 0.1f, 0.3f, 0.5f}, 1280, 720);
    narrow.trim = {0, 0, 0.5f, 0.45f};  // 0.5 counts as 0.45: 128 pixels stay visible
    *st.layers.lock() = {layer("peer:bbbbbbbb", {0.1f, 0.1f, 0.5f, 0.5f}, 1920, 1080),
                         layer("WGC monitor 0", {0.1f, 0.1f, 0.3f, 0.5f}, 1920, 1080), circle,
                         layer("peer:eeeeeeee", {0, 0, 0.3f, 0.5f}), narrow};
    fit_frame_to_source_aspect(st);
    EXPECT_EQ(find(st, "peer:bbbbbbbb").rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f})) << "under a pixel off";
    EXPECT_TRUE(find(st, "peer:bbbbbbbb").nat_sized);
    // At height 0.5 the frame is 360 pixels high, so a 1920x1080 picture needs 640 across: 640 /
    // 1280 = 0.5, up from 0.3.
    EXPECT_NEAR(find(st, "WGC monitor 0").rect.w, 0.5f, 1e-6);
    EXPECT_FALSE(find(st, "peer:cccccccc").nat_sized) << "a masked frame is never fitted";
    EXPECT_FALSE(find(st, "peer:eeeeeeee").nat_sized) << "no picture size yet";
    // The visible 128 by 720 part, shown 360 pixels high, becomes 64 wide, a width of 0.05.
    EXPECT_NEAR(find(st, "peer:dddddddd").rect.w, (128.f / 720.f) * (720 * 0.5f) / 1280.f, 1e-6);
    const auto sent = room.sent();
    ASSERT_EQ(sent.size(), 1u) << "a refitted frame with a wire id is shared; the own source has none here";
    EXPECT_EQ(sent[0]["target"], "dddddddd");

    // Index 1 is the monitor layer; the first call set its nat_sized, so this hand-made width must
    // survive.
    st.layers.lock()->at(1).rect.w = 0.2f;
    fit_frame_to_source_aspect(st);
    EXPECT_EQ(find(st, "WGC monitor 0").rect.w, 0.2f) << "only once";
}

TEST(AspectFit, TheHostSharesPeerFramesAndTheSharedLayoutWins) {
    RoomWire room;
    auto& st = *room.state;
    st.layout.layout_host.lock()->mode = "host";
    // This recorded place keeps the square picture from being fitted, which would give 216 / 1280
    // = 0.16875 instead of 0.3.
    st.layout.layout_host.lock()->rects["cccccccc"] = {0.6f, 0.1f, 0.3f, 0.3f};
    *st.layers.lock() = {layer("peer:bbbbbbbb", {0.1f, 0.1f, 0.5f, 0.5f}, 1920, 1080),
                         layer("peer:cccccccc", {0.6f, 0.1f, 0.3f, 0.3f}, 640, 640)};
    fit_frame_to_source_aspect(st);
    auto sent = room.sent();
    // The bbbbbbbb frame already has its picture's aspect, yet the host sends it, because no place
    // was recorded for it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "bbbbbbbb");
    EXPECT_EQ(st.layout.layout_host.lock()->rects.at("bbbbbbbb"), (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));
    EXPECT_EQ(find(st, "peer:cccccccc").rect.w, 0.3f) << "the shared layout places it";
    EXPECT_TRUE(find(st, "peer:cccccccc").nat_sized);

    // Mode B returns before any layer is measured, so nat_sized stays unset on the new layer.
    st.layout.mode_b = true;
    st.layers.lock()->push_back(layer("peer:dddddddd", {0, 0, 0.1f, 0.5f}, 1920, 1080));
    fit_frame_to_source_aspect(st);
    EXPECT_FALSE(find(st, "peer:dddddddd").nat_sized) << "mode B arranges for itself";
}

// Starts with the monitor layer as the source carrying the card, and a full-canvas game screen.
// room must stay declared before st, which is bound to its state; both are ready before the
// constructor body runs.
struct Sharer {
    Sharer() {
        LayerState source = layer("WGC monitor 0", {0.1f, 0.2f, 0.3f, 0.4f});
        source.display_name = "Ann";
        source.title = "host";
        *st.layers.lock() = {source, layer("game screen", {0, 0, 1, 1})};
        *st.capture.own_layer_name.lock() = "WGC monitor 0";
    }
    RoomWire room;
    SharedState& st = *room.state;
};

TEST(ShareMode, TheGameScreenTakesThePlaceLockAndNameCard) {
    {
        Sharer s;
        s.st.layout.layout_host.lock()->rects["aaaaaaaa"] = {0.5f, 0.5f, 0.25f, 0.25f};
        s.st.layout.layout_host.lock()->locks["aaaaaaaa"] = true;
        s.st.capture.share_on = true;
        apply_share_mode(s.st);
        const auto game = find(s.st, "game screen");
        EXPECT_EQ(game.rect, (NormRect{0.5f, 0.5f, 0.25f, 0.25f}));
        EXPECT_TRUE(game.locked);
        EXPECT_TRUE(game.nat_sized);
        EXPECT_EQ(game.display_name, "Ann");
        EXPECT_EQ(game.title, "host");
        EXPECT_EQ(find(s.st, "WGC monitor 0").display_name, "") << "only the own layer shows the card";

        // The first switch moved the card to the game screen and cleared it on the monitor, so
        // this one has to fetch it from there.
        s.st.capture.share_on = false;
        apply_share_mode(s.st);
        EXPECT_EQ(find(s.st, "WGC monitor 0").display_name, "Ann") << "switching back takes the card back";
        EXPECT_EQ(find(s.st, "game screen").display_name, "");
    }
    {
        Sharer s;
        s.st.capture.share_on = true;
        apply_share_mode(s.st);
        EXPECT_EQ(find(s.st, "game screen").rect, (NormRect{0.1f, 0.2f, 0.3f, 0.4f})) << "the source layer's frame";
    }
    {
        Sharer s;
        s.st.layout.mode_b = true;
        s.st.capture.share_on = true;
        apply_share_mode(s.st);
        EXPECT_EQ(find(s.st, "game screen").rect, (NormRect{0, 0, 1, 1}));
        EXPECT_EQ(find(s.st, "game screen").display_name, "");
    }
    {
        // No card on any own layer: the one entered when joining.
        Sharer s;
        // With no display name on either layer, the entry identity is the last place a card can
        // come from.
        s.st.layers.lock()->at(0).display_name.clear();
        *s.st.capture.entry_identity.lock() = EntryIdentity{"Bo", "guest", std::nullopt};
        s.st.capture.share_on = true;
        apply_share_mode(s.st);
        EXPECT_EQ(find(s.st, "game screen").display_name, "Bo");
    }
}

}  // namespace
}  // namespace mirun::app::layout
