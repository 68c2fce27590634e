/*
 * Renders name cards through one shared rasterizer and checks the bitmap and metrics that come
 * back. Some tests compare numbers such as the anchor, the line gap and the baselines; others scan
 * pixels with opaque_box and count_colour, which read four bytes a pixel in the order blue, green,
 * red, alpha. The tests start from default settings and set just the fields they are about, so a
 * changed default can move their expected values.
 */
#include "app/namecard/rasterizer.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mirun::app {
namespace {

// The static local is created on the first call and shared by all the tests, so none of them may
// rely on a fresh rasterizer.
const NamecardRasterizer& rasterizer() {
    static auto r = NamecardRasterizer::create();
    EXPECT_TRUE(r.has_value()) << r.error();
    return *r;
}

struct Box {
    // The sides start inverted so that the first matching pixel sets all four; right still at -1
    // means that nothing matched.
    int left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;
};
// Pixels whose alpha is above `min_alpha`, and whether any matches `rgb` (opaque) exactly.
Box opaque_box(const NamecardBitmap& b, uint8_t min_alpha = 0) {
    Box box;
    for (uint32_t y = 0; y < b.height; ++y)
        for (uint32_t x = 0; x < b.width; ++x)
            if ((*b.pixels)[(size_t{y} * b.width + x) * 4 + 3] > min_alpha) {
                box.left = std::min<int>(box.left, x);
                box.right = std::max<int>(box.right, x);
                box.top = std::min<int>(box.top, y);
                box.bottom = std::max<int>(box.bottom, y);
            }
    return box;
}
// Only full alpha counts, which leaves blended edge pixels out and allows an exact comparison.
// rgb[0] is compared with byte 2 because blue is stored first.
size_t count_colour(const NamecardBitmap& b, std::array<uint8_t, 3> rgb) {
    size_t n = 0;
    for (size_t i = 0; i < b.pixels->size(); i += 4) {
        const uint8_t* p = b.pixels->data() + i;
        if (p[3] == 255 && p[2] == rgb[0] && p[1] == rgb[1] && p[0] == rgb[2]) ++n;
    }
    return n;
}

TEST(NamecardRaster, StrokeSetsAnchorAndLineGap) {
    struct Case {
        float stroke, anchor, gap;
    };
    // The expected values follow anchor = ceil(stroke) + 1 and gap = 2 * stroke + 2.5, with the
    // stroke held at 0 or more: 2.5 gives 4 and 7.5, and -3 gives the same as 0.
    for (Case c : {Case{8, 9, 18.5f}, Case{0, 1, 2.5f}, Case{2.5f, 4, 7.5f}, Case{-3, 1, 2.5f}}) {
        NamecardSettings s;
        s.outer_stroke = c.stroke;
        NamecardMetrics m;
        auto b = render_namecard(rasterizer(), "Alice", "Streamer", s, 300, &m);
        ASSERT_TRUE(b) << c.stroke;
        EXPECT_EQ(b->anchor, c.anchor) << c.stroke;
        EXPECT_FLOAT_EQ(m.gap, c.gap) << c.stroke;
        ASSERT_EQ(m.baselines.size(), 2u);  // the title line above the name
        EXPECT_LT(m.baselines[0], m.baselines[1]);
        // The anchor is a margin on both sides: with stroke 8 the bitmap is the box width plus 18,
        // rounded up to whole pixels.
        EXPECT_EQ(b->width, static_cast<uint32_t>(std::ceil(2 * c.anchor + m.box_w)));
        EXPECT_EQ(b->height, static_cast<uint32_t>(std::ceil(2 * c.anchor + m.inner_h)));
        if (c.stroke == 8) {  // the outer stroke stays inside the margin
            Box box = opaque_box(*b);
            EXPECT_GT(box.left, 0) << c.stroke;
            EXPECT_LT(box.right, static_cast<int>(b->width) - 1) << c.stroke;
        }
    }
}

TEST(NamecardRaster, LinesThatAreShownAndThoseThatAreNot) {
    NamecardSettings s;
    // Without any text there is nothing to draw and no bitmap comes back. A title counts as text
    // only while show_title is set.
    EXPECT_FALSE(render_namecard(rasterizer(), "", "", s, 300));
    s.show_title = false;
    EXPECT_FALSE(render_namecard(rasterizer(), "", "Title", s, 300));
    s.show_title = true;
    NamecardMetrics m;
    ASSERT_TRUE(render_namecard(rasterizer(), "", "Title", s, 300, &m));
    EXPECT_EQ(m.baselines.size(), 1u);
    s.font_size = 1;  // the title is never smaller than 1 pixel
    EXPECT_TRUE(render_namecard(rasterizer(), "", "Title", s, 300));
    // A line break ends the line rather than the card.
    s = NamecardSettings{};
    auto one = render_namecard(rasterizer(), "Alice", "", s, 300);
    auto two = render_namecard(rasterizer(), "Alice\nBob", "", s, 300);
    ASSERT_TRUE(one && two);
    // Equal bytes show that the second line leaves no trace at all in the picture.
    EXPECT_EQ(*one->pixels, *two->pixels);
}

TEST(NamecardRaster, FullWidthBoxMatchesTheLayerWithTheTextCentred) {
    NamecardSettings s;
    s.name_bg = true;
    s.name_bg_alpha = 1;
    s.name_bg_color = {0, 0, 255};
    s.name_bg_width_pct = 100;
    NamecardMetrics m;
    auto b = render_namecard(rasterizer(), "Alice", "", s, 600, &m);
    ASSERT_TRUE(b);
    EXPECT_FLOAT_EQ(m.box_w, 600);
    // The 9 on each side is the anchor that the default outer stroke produces.
    EXPECT_EQ(b->width, 600u + 2 * 9);
    // The fill colour (white) sits in the middle of the box.
    Box text;
    for (uint32_t y = 0; y < b->height; ++y)
        for (uint32_t x = 0; x < b->width; ++x) {
            const uint8_t* p = b->pixels->data() + (size_t{y} * b->width + x) * 4;
            // White cannot be mistaken for the box, whose red and green are 0.
            if (p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255) {
                text.left = std::min<int>(text.left, x);
                text.right = std::max<int>(text.right, x);
            }
        }
    ASSERT_GE(text.right, 0);
    // Letter shapes are not symmetric, so the middle of the ink may lie up to 3 pixels from the
    // middle of the bitmap.
    EXPECT_NEAR((text.left + text.right) / 2.0, b->width / 2.0, 3);
    // The box's bottom edge lies on row height - anchor.
    const uint32_t col = b->width / 2, last_box_row = b->height - 9 - 1;
    EXPECT_GT((*b->pixels)[(size_t{last_box_row} * b->width + col) * 4 + 3], 0);
    EXPECT_EQ((*b->pixels)[(size_t{last_box_row + 1} * b->width + col) * 4 + 3], 0);
}

TEST(NamecardRaster, StrokesAndFillInTheirColoursOnlyTheBoxForBlankText) {
    NamecardSettings s;
    // Three pure colours keep the two strokes and the fill apart in the exact count.
    s.outer_color = {255, 0, 0};
    s.inner_color = {0, 255, 0};
    s.name_color = {0, 0, 255};
    auto b = render_namecard(rasterizer(), "WMW", "", s, 100);
    ASSERT_TRUE(b);
    EXPECT_GT(count_colour(*b, s.outer_color), 50u);
    EXPECT_GT(count_colour(*b, s.inner_color), 50u);
    EXPECT_GT(count_colour(*b, s.name_color), 50u);
    // The outer outline is outermost: the leftmost opaque column is red.
    Box box = opaque_box(*b, 254);
    bool red_at_edge = false;
    for (uint32_t y = 0; y < b->height; ++y) {
        const uint8_t* p = b->pixels->data() + (size_t{y} * b->width + box.left) * 4;
        red_at_edge |= p[3] == 255 && p[2] == 255 && p[1] == 0;
    }
    EXPECT_TRUE(red_at_edge);

    s.name_bg = true;
    s.name_bg_alpha = 1;
    s.name_bg_color = {10, 20, 30};
    s.name_bg_radius = 0;
    // Spaces are a name that leaves no ink but still gets its background box.
    auto blank = render_namecard(rasterizer(), "   ", "", s, 200);
    ASSERT_TRUE(blank);
    // The 18 is the margin of both sides. Taking 20 from the height lets the count fall short of
    // the full box by up to two rows.
    EXPECT_GT(count_colour(*blank, s.name_bg_color), size_t{blank->width - 18} * (blank->height - 20));
    EXPECT_EQ(count_colour(*blank, s.name_color) + count_colour(*blank, s.inner_color), 0u);
}

TEST(NamecardRaster, PillAndOversizedRadiusRoundTheBoxEnds) {
    NamecardSettings s;
    s.name_bg = true;
    s.name_bg_alpha = 1;
    // Without an outer stroke the anchor is 1, so pixel (1, 1) is the corner of the box itself.
    s.outer_stroke = 0;
    auto alpha_at = [](const NamecardBitmap& b, uint32_t x, uint32_t y) { return (*b.pixels)[(size_t{y} * b.width + x) * 4 + 3]; };
    // Both routes must end in round ends: the pill flag has to win over a radius of 0, and a
    // radius of 1000 has to be cut to what the box can take.
    for (auto [pill, radius] : {std::pair{true, 0.0f}, std::pair{false, 1000.0f}}) {
        s.name_bg_pill = pill;
        s.name_bg_radius = radius;
        auto b = render_namecard(rasterizer(), "Alice", "", s, 400);
        ASSERT_TRUE(b);
        // Corner pixels of the box are outside the round ends, the middle of the left edge inside.
        EXPECT_EQ(alpha_at(*b, 1, 1), 0);
        EXPECT_EQ(alpha_at(*b, 2, b->height / 2), 255);
    }
    s.name_bg_pill = false;
    s.name_bg_radius = 0;
    auto square = render_namecard(rasterizer(), "Alice", "", s, 400);
    // The counter-check: with radius 0 the same pixel is filled, so the zeros above come from the
    // rounding.
    EXPECT_EQ(alpha_at(*square, 1, 1), 255);
}

TEST(NamecardRaster, JapaneseAndEmojiNamesFindTheirGlyphs) {
    NamecardSettings s;  // the default family is not installed here: the fallback picks one
    for (const char* name : {"山田太郎", "ゆきな🎮", "😀"}) {
        NamecardMetrics m;
        auto b = render_namecard(rasterizer(), name, "配信者", s, 300, &m);
        ASSERT_TRUE(b) << name;
        EXPECT_EQ(m.unknown_glyphs, 0) << name;
        EXPECT_GT(count_colour(*b, s.name_color), 20u) << name;
    }
    NamecardMetrics m;
    render_namecard(rasterizer(), "\xF3\xB0\x80\x80", "", s, 300, &m);  // a private-use character
    // No fallback font is expected to hold a glyph for this character, so the counter has to rise.
    EXPECT_GT(m.unknown_glyphs, 0);
}

}  // namespace
}  // namespace mirun::app
