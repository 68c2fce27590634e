/*
 * Checks the sending side of display-size reports without a room or network: the visible part of a
 * layer, the report built from it, and the choice of reports that are due. The expected numbers
 * rest on a canvas of 1280 x 720 and on peer_layer, a visible peer layer that a case then alters.
 */
#include "app/layout/display_size.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace mirun::app::layout {
namespace {

constexpr CanvasSize kCanvas{1280, 720};

LayerState peer_layer(NormRect rect = {0.1f, 0.1f, 0.4f, 0.4f}) {
    LayerState l;
    l.name = "peer:bbbbbbbb";
    l.kind = LayerKind::peer;
    l.rect = rect;
    return l;
}

void expect_near(NormRect got, NormRect want, const char* what) {
    EXPECT_NEAR(got.x, want.x, 1e-6) << what;
    EXPECT_NEAR(got.y, want.y, 1e-6) << what;
    EXPECT_NEAR(got.w, want.w, 1e-6) << what;
    EXPECT_NEAR(got.h, want.h, 1e-6) << what;
}

TEST(Dispsize, VisiblePartOfAPeerLayer) {
    // Zoom 2 halves the visible span to 0.25 to 0.75; panned by 0.5 it becomes 0.75 to 1.25, and
    // the picture's edge cuts it to a width of 0.25. Two trims held at 0.45 leave 0.1 of the
    // width.
    struct Case {
        const char* what;
        std::function<void(LayerState&)> set;
        NormRect want;
    } cases[] = {
        {"the whole picture", [](LayerState&) {}, {0, 0, 1, 1}},
        {"zoom 2", [](LayerState& l) { l.avatar_scale = 2; }, {0.25f, 0.25f, 0.5f, 0.5f}},
        {"zoom 2 panned right", [](LayerState& l) { l.avatar_scale = 2, l.avatar_offset = {0.5f, 0}; },
         {0.75f, 0.25f, 0.25f, 0.5f}},
        {"a circle on a square frame over a 16:9 picture",
         [](LayerState& l) {
             l.mask = MaskShape::circle;
             l.rect = {0, 0, 0.28125f, 0.5f};  // 360 x 360 pixels
             l.src_w = 1280, l.src_h = 720;
         },
         {0.21875f, 0, 0.5625f, 1}},
        {"trimmed left and top", [](LayerState& l) { l.trim = {0.1f, 0, 0.2f, 0}; }, {0.2f, 0.1f, 0.8f, 0.9f}},
        {"trims past 0.45 count as 0.45", [](LayerState& l) { l.trim = {0, 0, 0.6f, 0.6f}; },
         {0.45f, 0, 0.1f, 1}},
        {"a zoom that is not a number", [](LayerState& l) { l.avatar_scale = std::nanf(""); }, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        LayerState l = peer_layer();
        c.set(l);
        expect_near(visible_rect_of_peer_layer(l, kCanvas), c.want, c.what);
    }
}

TEST(Dispsize, ReportOfALayer) {
    auto r = reported_layer_entry(peer_layer({0, 0, 0.5f, 0.5f}), kCanvas);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->peer, "bbbbbbbb");
    EXPECT_EQ(r->w, 640);
    EXPECT_EQ(r->h, 360);
    // The keys come out sorted, and the sizes keep ".0" because they are doubles.
    EXPECT_EQ(dispsize_message(*r).dump(), R"({"h":360.0,"rect":[0.0,0.0,1.0,1.0],"type":"dispsize","w":640.0})");

    LayerState zoomed = peer_layer({0, 0, 0.1f, 0.1f});
    zoomed.avatar_scale = 1.5f;
    // 0.1 of 1280 is 128 pixels, times 1.5 is 192.
    EXPECT_EQ(reported_layer_entry(zoomed, kCanvas)->w, 192) << "the zoom enlarges what is shown";

    // The empty rectangle would be refused on a visible layer; a hidden one takes its fixed size
    // before that check.
    LayerState hidden = peer_layer({0, 0, 0, 0});
    hidden.visible = false;
    r = reported_layer_entry(hidden, kCanvas);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->w, 64);
    EXPECT_EQ(r->h, 64);

    const float nan = std::nanf("");
    // In turn: a width of 0.4 pixel, one that is not a number, one that overflows float once
    // multiplied by the canvas, and a negative one.
    for (NormRect rect : {NormRect{0, 0, 0.4f / 1280, 0.5f}, NormRect{0, 0, nan, 0.5f}, NormRect{0, 0, 1e38f, 1e38f},
                          NormRect{0, 0, -0.5f, 0.5f}})
        EXPECT_FALSE(reported_layer_entry(peer_layer(rect), kCanvas)) << rect.w;
    LayerState own = peer_layer();
    own.name = "WGC monitor 0";
    own.kind = LayerKind::selected_source;
    EXPECT_FALSE(reported_layer_entry(own, kCanvas));
    // The kind decides as well as the name, so a "peer:" name on another kind of layer must not
    // produce a report.
    own.kind = LayerKind::spout_sender;
    own.name = "peer:cccccccc";
    EXPECT_FALSE(reported_layer_entry(own, kCanvas)) << "a sender named like a peer";
    own.kind = LayerKind::peer;
    own.name = "peer:";
    EXPECT_FALSE(reported_layer_entry(own, kCanvas)) << "no peer to address";
}

TEST(Dispsize, ReportsAreResentOnlyPastTheThresholds) {
    DispsizeMemory memory;
    const DispsizeReport first{"bbbbbbbb", 100, 100, {0.2f, 0.2f, 0.5f, 0.5f}};
    EXPECT_EQ(memory.take_due({first}).size(), 1u) << "the first report goes out";
    EXPECT_TRUE(memory.take_due({first}).empty());

    // The limits differ in kind: a rectangle value must move by more than 0.02, while a side is
    // due at exactly 15 % of its last reported length, as with 115 or 85 against 100.
    struct Case {
        const char* what;
        DispsizeReport next;
        bool due;
    } cases[] = {
        {"every value moved by 0.01", {"bbbbbbbb", 100, 100, {0.21f, 0.21f, 0.51f, 0.51f}}, false},
        {"one value moved by 0.03", {"bbbbbbbb", 100, 100, {0.23f, 0.2f, 0.5f, 0.5f}}, true},
        {"14 % wider", {"bbbbbbbb", 114, 100, first.rect}, false},
        {"15 % wider", {"bbbbbbbb", 115, 100, first.rect}, true},
        {"15 % lower", {"bbbbbbbb", 100, 85, first.rect}, true},
    };
    for (const auto& c : cases) {
        // A fresh memory per case keeps a due report from becoming the baseline of the next case.
        DispsizeMemory m;
        (void)m.take_due({first});
        EXPECT_EQ(m.take_due({c.next}).size(), c.due ? 1u : 0u) << c.what;
    }

    // The memory still holds the first report, as the empty second call showed, so only forgetting
    // makes it due again.
    memory.forget("bbbbbbbb");
    EXPECT_EQ(memory.take_due({first}).size(), 1u) << "a peer that left and came back is told again";
}

}  // namespace
}  // namespace mirun::app::layout
