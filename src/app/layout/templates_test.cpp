/*
 * Checks the template and reset geometry as plain functions of layer count, settings and canvas
 * size, then runs the same operations on a host's shared state. The room tests share a fixture of
 * five layers, of which the three peers are the arranged ones. A test changes the state, takes the
 * messages sent since it last asked, and compares them with the host's own layers and with the
 * recorded settings and layout. The messages have to be taken between two operations, or the
 * counts of the second would include those of the first.
 */
#include "app/layout/templates.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_test_support.hpp"
#include "app/layout/style_props.hpp"
#include "app/testing/temp_data_dir.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

// The expected fractions below hold for this 16:9 canvas: 0.18 of the height is 129.6 px, which is
// 0.10125 of the width.
constexpr float W = 1280, H = 720;

ModeBSettings settings(float size, float gap, MaskShape shape) {
    ModeBSettings a;
    a.circle_size = size;
    a.circle_gap = gap;
    a.shape = shape;
    return a;
}

TEST(Templates, SlotsOnA1280x720Canvas) {
    struct Case {
        const char* name;
        size_t n;
        ModeBSettings a;
        std::vector<NormRect> expect;  // NaN: not checked
        // The slot count is checked apart from the rectangles because share_h gives four slots for
        // five layers.
        size_t slots;
        MaskShape mask;
    };
    // A single NaN skips one coordinate, while an entry equal to a default NormRect skips the
    // whole rectangle; the mask is still compared for both.
    const float q = std::nanf("");
    // The circle and rect169 rows start 50 px from the left, 50/1280 = 0.0390625. Six circles of
    // 0.3 would need 6 * 0.16875 + 5 * 0.016875 = 1.096875 of the width where 0.9609375 is left,
    // so diameters and gaps both shrink by 0.87607, giving 0.14784 by 0.26282. The circle template
    // answers a circle mask even when the settings say none.
    const Case cases[] = {
        {"selfH", 3, settings(0.18f, 0.03f, MaskShape::circle),
         {{0.016875f, 0.03f, 0.10125f, 0.18f}, {0.135f, 0.03f, 0.10125f, 0.18f}, {0.253125f, 0.03f, 0.10125f, 0.18f}},
         3, MaskShape::circle},
        {"selfV", 3, settings(0.18f, 0.03f, MaskShape::circle),
         {{0.016875f, 0.03f, q, q}, {0.016875f, 0.24f, q, q}, {0.016875f, 0.45f, q, q}}, 3, MaskShape::circle},
        {"circle", 3, settings(0.18f, 0.03f, MaskShape::none),
         {{0.0390625f, 50.0f / 720, q, 0.18f}, {0.157188f, q, q, q}, {0.275313f, q, q, q}}, 3, MaskShape::circle},
        {"circle", 6, settings(0.3f, 0.03f, MaskShape::circle),
         {{0.0390625f, q, 0.14784f, 0.26282f}, {}, {}, {}, {}, {q, q, q, q}}, 6, MaskShape::circle},
        {"rect169", 3, settings(0.18f, 0.03f, MaskShape::circle),
         {{0.0390625f, q, 0.18f, 0.18f}, {0.2359375f, q, 0.18f, q}, {0.4328125f, q, q, q}}, 3, MaskShape::rect169},
        {"share_h", 5, settings(0.18f, 0.03f, MaskShape::circle),
         {{0, 0.375f, 0.25f, 0.25f}, {0.25f, 0.375f, 0.25f, 0.25f}, {0.5f, 0.375f, q, q}, {0.75f, 0.375f, q, q}}, 4,
         MaskShape::none},
        {"share_grid", 3, settings(0.18f, 0.03f, MaskShape::circle),
         {{0, 0, 0.5f, 0.5f}, {0.5f, 0, 0.5f, 0.5f}, {0, 0.5f, 0.5f, 0.5f}}, 3, MaskShape::none},
        {"share_grid", 1, settings(0.18f, 0.03f, MaskShape::circle), {{0, 0, 1, 1}}, 1, MaskShape::none},
    };
    for (const auto& c : cases) {
        auto slots = template_slots(c.name, c.n, c.a, W, H);
        // The fatal form matters here, since the next line dereferences the optional.
        ASSERT_TRUE(slots) << c.name;
        ASSERT_EQ(slots->size(), c.slots) << c.name;
        // The second bound guards the indexing below should a case list more rectangles than the
        // template gives.
        for (size_t i = 0; i < c.expect.size() && i < slots->size(); ++i) {
            const float want[4] = {c.expect[i].x, c.expect[i].y, c.expect[i].w, c.expect[i].h};
            const NormRect& r = (*slots)[i].rect;
            const float got[4] = {r.x, r.y, r.w, r.h};
            for (int k = 0; k < 4; ++k)
                if (!std::isnan(want[k]) && !(c.expect[i] == NormRect{})) {
                    EXPECT_NEAR(got[k], want[k], 1e-5) << c.name << " slot " << i << " " << k;
                }
            EXPECT_EQ((*slots)[i].mask, c.mask) << c.name;
        }
    }
    // The overflowing row ends exactly at the right edge.
    auto six = *template_slots("circle", 6, settings(0.3f, 0.03f, MaskShape::circle), W, H);
    // Left margin plus the shrunken row: 0.0390625 + 0.9609375 = 1.
    EXPECT_NEAR(six.back().rect.x + six.back().rect.w, 1.0f, 1e-5);
    // An unknown or empty name answers no value at all, which differs from an empty list of slots.
    EXPECT_FALSE(template_slots("talk", 3, settings(0.18f, 0.03f, MaskShape::circle), W, H));
    EXPECT_FALSE(template_slots("", 3, settings(0.18f, 0.03f, MaskShape::circle), W, H));
}

// The right edges lie at 1, 0.82 and 0.64. The first layer is 0.5 wide and so starts at 0.5; the
// second fills the canvas and would start at 0.82 - 1 = -0.18, which is held at 0.
TEST(Templates, ResetPlacesNativeSizesFromTheRightEdge) {
    const auto r = reset_rects({{640, 360}, {1920, 1080}, {400, 800}}, W, H);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], (NormRect{0.5f, 0.25f, 0.5f, 0.5f}));
    EXPECT_EQ(r[1], (NormRect{0, 0, 1, 1}));
    // 400x800 is scaled by 0.9 to fit the height, giving 360x720. Its width is 360/1280 = 0.28125
    // and its left edge 0.64 - 0.28125 = 0.35875.
    EXPECT_NEAR(r[2].x, 0.35875f, 1e-6);
    EXPECT_NEAR(r[2].w, 0.28125f, 1e-6);
    EXPECT_NEAR(r[2].h, 1.0f, 1e-6);
    EXPECT_NEAR(r[2].y, 0.0f, 1e-6);
}

// A host with three peers (front first: cc, bb, aa), an image and a room item.
class TemplateRoom : public ::testing::Test {
protected:
    // Later layers lie further in front, so the indices below are 0 image, 1 aa, 2 the room item,
    // 3 bb and 4 cc. Only aa and cc get a source size; bb keeps an unknown one and receives a
    // shared screen.
    void SetUp() override {
        for (const char* n : {"image:1", "peer:aa", "item:aa:0", "peer:bb", "peer:cc"}) host.add_layer(n);
        host.set_host("me");
        auto layers = host.st->layers.lock();
        (*layers)[1].src_w = 640, (*layers)[1].src_h = 360;
        (*layers)[3].share_recv = true;
        (*layers)[4].src_w = 1920, (*layers)[4].src_h = 1080;
        (*layers)[2].base_trim_top = 0.1f;
    }
    // Declared before the participant, so the data directory exists before the host is built and
    // outlives it.
    app::testing::TempDataDir data;
    Participant host{"me"};
};

// With three peers the exact count is four messages, the layout first. The image and the room item
// are neither positioned nor styled by it.
TEST_F(TemplateRoom, ATemplateIsOneLayoutMessageThenTheStyleOfEachArrangedLayer) {
    host.st->layout.app_a.set(settings(0.18f, 0.03f, MaskShape::circle));
    // The lock is a temporary that ends with this statement, so it is no longer held when the
    // template is applied.
    host.st->layout.app_a.lock()->border_width = 5;
    apply_template_a(*host.st, "selfH");
    const auto sent = host.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["type"], "layout");
    EXPECT_EQ(sent[0]["order"], (json{"cc", "bb", "aa"}));
    ASSERT_EQ(sent[0]["positions"].size(), 3u);
    EXPECT_EQ(sent[0]["positions"][0]["id"], "cc");
    // The second position belongs to bb and equals the second selfH slot worked out in the slot
    // table, 0.135.
    EXPECT_NEAR(sent[0]["positions"][1]["x"].get<double>(), 0.135, 1e-6);
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(sent[i]["action"], "style");
        EXPECT_EQ(sent[i]["props"], (json{{"circleMode", true}, {"squareMode", false}, {"rectMode", false},
                                          {"borderWidth", 5.0}, {"borderStyle", "solid"}}));
    }
    EXPECT_EQ(sent[1]["target"], "cc");
    // The own canvas shows what the room is told.
    const auto cc = *host.layer("peer:cc");
    EXPECT_NEAR(cc.rect.x, 0.016875f, 1e-6);
    EXPECT_EQ(cc.mask, MaskShape::circle);
    EXPECT_TRUE(cc.chroma);
    EXPECT_FALSE(host.layer("peer:bb")->chroma);  // shows a shared screen
    EXPECT_TRUE(host.layer("image:1")->nat_sized);
    // The rectangle a new layer starts with; a template must leave room items there.
    EXPECT_EQ(host.layer("item:aa:0")->rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));
    const auto a = host.st->layout.app_a.snapshot();
    EXPECT_EQ(a.template_name, "selfH");
    EXPECT_TRUE(a.arrange_on && a.style_set);
    auto lh = host.st->layout.layout_host.lock();
    EXPECT_EQ(lh->placed.size(), 3u);
    EXPECT_EQ(lh->order, (std::vector<std::string>{"cc", "bb", "aa"}));
}

// From the front the peers are ee, dd, cc, bb, aa, so aa is the fifth and gets no slot. The order
// still names all five, while positions and style messages cover four.
TEST_F(TemplateRoom, ShareTemplatesLeaveTheFifthAloneAndTalkChangesNothing) {
    host.add_layer("peer:dd");
    host.add_layer("peer:ee");
    apply_template_a(*host.st, "share_h");
    auto sent = host.sent();
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0]["positions"].size(), 4u);
    EXPECT_EQ(sent[0]["order"].size(), 5u);
    EXPECT_EQ(host.layer("peer:aa")->rect, (NormRect{0.1f, 0.1f, 0.5f, 0.5f}));

    // "talk" leaves even the stored settings as they were, whereas an unknown name is recorded as
    // the template although nothing is arranged or sent.
    const auto before = host.st->layout.app_a.snapshot();
    apply_template_a(*host.st, "talk");
    EXPECT_TRUE(host.sent().empty());
    EXPECT_EQ(host.st->layout.app_a.snapshot(), before);
    apply_template_a(*host.st, "nonsense");
    EXPECT_TRUE(host.sent().empty());
    EXPECT_EQ(host.st->layout.app_a.snapshot().template_name, "nonsense");
}

// A reset clears what a template or a trim left behind: zoom, pan, shape and the record of placed
// peers. The inner block gives up the layers before the reset needs them.
TEST_F(TemplateRoom, ResetGivesNativeSizesAndNeutralStylesToEveryArrangedLayer) {
    {
        auto layers = host.st->layers.lock();
        (*layers)[1].trim = {0.3f, 0.2f, 0.1f, 0.1f};
        (*layers)[1].base_trim_top = 0.05f;
        (*layers)[1].avatar_scale = 3;
    }
    reset_layout_a(*host.st);
    const auto sent = host.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["order"], (json{"cc", "bb", "aa"}));
    EXPECT_EQ(sent[0]["positions"][0], (json{{"id", "cc"}, {"x", 0.0}, {"y", 0.0}, {"w", 1.0}, {"h", 1.0}}));
    EXPECT_EQ(sent[0]["positions"][1]["w"], 1.0);  // unknown size: the whole canvas
    // aa is third from the front, so its right edge is at 1 - 2 * 0.18 = 0.64; at 640 px, half the
    // canvas, it starts at 0.14.
    EXPECT_NEAR(sent[0]["positions"][2]["x"].get<double>(), 0.14, 1e-7);
    EXPECT_EQ(sent[0]["positions"][2]["h"], 0.5);
    EXPECT_EQ(sent[3]["props"], (json{{"circleMode", false}, {"squareMode", false}, {"rectMode", false},
                                      {"avatarScale", 1.0}, {"avatarOffsetX", 0.0}, {"avatarOffsetY", 0.0},
                                      {"bgAlpha", 0.0}}));
    const auto aa = *host.layer("peer:aa");
    // The trim does not go back to zero: the top keeps the 0.05 that the source itself hides.
    EXPECT_EQ(aa.trim, (std::array<float, 4>{0.05f, 0, 0, 0}));
    EXPECT_EQ(aa.avatar_scale, 1.0f);
    const auto a = host.st->layout.app_a.snapshot();
    EXPECT_EQ(a.shape, MaskShape::none);
    EXPECT_EQ(a.template_name, "");
    EXPECT_FALSE(a.arrange_on);
    EXPECT_TRUE(a.style_set);
    EXPECT_TRUE(host.st->layout.layout_host.lock()->placed.empty());
}

// Without a room the layout is still recorded, not just drawn on the layer.
TEST_F(TemplateRoom, OutsideARoomOnlyTheOwnCanvasChanges) {
    Participant alone("me", false);
    alone.add_layer("peer:aa");
    apply_template_a(*alone.st, "circle");
    EXPECT_EQ(alone.layer("peer:aa")->mask, MaskShape::circle);
    EXPECT_TRUE(alone.st->layout.layout_host.lock()->rects.contains("aa"));
}

// A refit keeps the frame's height and changes its width to suit the shape, so a resize goes out
// only for a layer whose width really changes.
TEST_F(TemplateRoom, GlobalShapeRefitsFramesAndStylesEveryLayer) {
    {
        auto layers = host.st->layers.lock();
        (*layers)[4].trim = {0.6f, 0, 0, 0};  // clamped to 0.45
    }
    set_global_shape_a(*host.st, MaskShape::none);
    auto sent = host.sent();
    // cc refits (known size), aa refits (640x360 at h 0.5 is 0.5 wide, was 0.5: no), bb unknown.
    const auto cc = *host.layer("peer:cc");
    // The trim leaves 0.55 * 1080 = 594 rows, an aspect of 1920/594 = 3.232. At a frame height of
    // 360 px that is about 1163.6 px, or 0.909 of the canvas width.
    EXPECT_NEAR(cc.rect.w, 0.5f * 720 * (1920.0f / (0.55f * 1080)) / 1280, 1e-5);
    EXPECT_EQ(host.layer("peer:aa")->rect.w, 0.5f);
    EXPECT_EQ(host.layer("item:aa:0")->mask, MaskShape::none);
    // One resize for cc, then a style for each of the three peers.
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0]["action"], "resize");
    EXPECT_EQ(sent[0]["target"], "cc");
    EXPECT_EQ(sent[1]["props"], shape_flags(MaskShape::none));

    set_global_shape_a(*host.st, MaskShape::square);
    sent = host.sent();
    // A square as high as the frame is 360 px wide, 360/1280 = 0.28125.
    EXPECT_EQ(host.layer("peer:aa")->rect, (NormRect{0.1f, 0.1f, 0.28125f, 0.5f}));
    EXPECT_EQ(host.layer("item:aa:0")->rect.w, 0.5f);  // room items are never refitted
    const size_t resized = sent.size();
    set_global_shape_a(*host.st, MaskShape::square);
    // The difference of three is one resize per peer. bb is among them although its source size is
    // unknown, because a square's width follows from the height alone.
    EXPECT_EQ(host.sent().size(), resized - 3);  // the second time only the styles go out

    set_global_shape_a(*host.st, MaskShape::circle);
    // A circle's frame is as wide as a square's, so the width stays.
    EXPECT_EQ(host.layer("peer:aa")->rect.w, 0.28125f);
    EXPECT_EQ(host.st->layout.layout_host.lock()->placed.size(), 3u);
}

// The border is held to 0..30 for peers and setting alike, while the image keeps its own width of
// 3.
TEST_F(TemplateRoom, GlobalBorderAndAppearanceAreClamped) {
    set_global_border_a(*host.st, 45);
    EXPECT_EQ(host.st->layout.app_a.snapshot().border_width, 30.0f);
    EXPECT_EQ(host.layer("peer:aa")->border_width, 30.0f);
    EXPECT_EQ(host.layer("image:1")->border_width, 3.0f);
    set_global_border_a(*host.st, -4);
    auto sent = host.sent();
    // Neither call's messages were taken before, so these are three styles from each. The last one
    // shows that a width of 0 also turns the border style to none.
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[5]["props"], (json{{"borderWidth", 0.0}, {"borderStyle", "none"}}));

    host.st->layout.app_a.lock()->template_name = "talk";
    // With "talk" as the current template the clamped values are only stored: size 2 becomes 1,
    // gap -1 becomes -0.5, and nothing goes to the room.
    set_appearance_a(*host.st, 2.0f, -1.0f, MaskShape::square);
    const auto a = host.st->layout.app_a.snapshot();
    EXPECT_EQ(a.circle_size, 1.0f);
    EXPECT_EQ(a.circle_gap, -0.5f);
    EXPECT_EQ(a.shape, MaskShape::square);
    EXPECT_TRUE(host.sent().empty());
}

}  // namespace
}  // namespace mirun::app::layout
