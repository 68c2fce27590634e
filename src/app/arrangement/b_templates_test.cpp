/*
 * Pins the numbers b_template_slots gives for several templates and the clean-up rules of
 * normalise_b_order. The geometry tests build their groups, ask for slots by template name and
 * compare rectangles through expect_rect. Rectangles are fractions of the canvas, while
 * circle_size and circle_gap are fractions of its height, so on 1280 x 720 a horizontal measure is
 * multiplied by 720/1280 = 0.5625. The tests share no state.
 */
#include "app/arrangement/b_templates.hpp"

#include <gtest/gtest.h>

namespace mirun::app::arrangement {
namespace {

// ASSERT_NE returns from this helper only: a missing key is not dereferenced, but the calling test
// goes on.
void expect_rect(const Slots& slots, const std::string& key, NormRect want) {
    auto it = slots.find(key);
    ASSERT_NE(it, slots.end()) << key;
    EXPECT_NEAR(it->second.x, want.x, 1e-5) << key;
    EXPECT_NEAR(it->second.y, want.y, 1e-5) << key;
    EXPECT_NEAR(it->second.w, want.w, 1e-5) << key;
    EXPECT_NEAR(it->second.h, want.h, 1e-5) << key;
}

Groups one_group(size_t n) {
    Groups g(1);
    for (size_t i = 0; i < n; ++i) g[0].push_back("p" + std::to_string(i));
    return g;
}

TEST(BTemplates, RowTemplatesShrinkToFitAndKeepTheMargins) {
    const SlotInputs in{};  // 1280 x 720, size 0.18, gap 0.03
    const float my = 50.0f / 720.0f;
    auto circle = b_template_slots("circle", one_group(3), in);
    ASSERT_EQ(circle.size(), 3u);
    // The margin is 50/1280 = 0.0390625 across. A circle is 0.18 x 0.5625 = 0.10125 wide and the
    // gap 0.03 x 0.5625 = 0.016875, so each slot starts 0.118125 after the last.
    expect_rect(circle, "p0", {0.0390625f, my, 0.10125f, 0.18f});
    expect_rect(circle, "p1", {0.1571875f, my, 0.10125f, 0.18f});
    expect_rect(circle, "p2", {0.2753125f, my, 0.10125f, 0.18f});

    // Eight 16:9 slots overrun the canvas (extent 1.0459375) and shrink by c; margins stay.
    const float c = (1.0f - 0.0390625f) / (1.0459375f - 0.0390625f);
    EXPECT_NEAR(c, 0.954376f, 1e-5);
    auto wide = b_template_slots("rect169", one_group(8), in);
    ASSERT_EQ(wide.size(), 8u);
    expect_rect(wide, "p0", {0.0390625f, my, 0.18f * c, 0.18f * c});
    expect_rect(wide, "p7", {0.0390625f + 7 * (0.10125f + 0.016875f) * c, my, 0.18f * c, 0.18f * c});
    // The pitch stays square, so the last slot ends at the right edge.
    EXPECT_NEAR(wide["p7"].x + wide["p7"].w, 1.0f, 1e-5);
}

TEST(BTemplates, SelfTemplatesLayGroupsOutAsRowsOrColumns) {
    SlotInputs in{};
    auto pair = b_template_slots("selfH", one_group(2), in);
    expect_rect(pair, "p0", {0.016875f, 0.03f, 0.10125f, 0.18f});
    expect_rect(pair, "p1", {0.135f, 0.03f, 0.10125f, 0.18f});
    in.shape = MaskShape::rect169;
    auto wide = b_template_slots("selfH", one_group(2), in);
    expect_rect(wide, "p0", {0.016875f, 0.03f, 0.10125f * 1.7777778f, 0.18f});

    in.shape = MaskShape::circle;
    // Here each group is a column: b and c share x1, and c starts one slot and one gap below b, at
    // y = 0.24.
    auto cols = b_template_slots("selfV", Groups{{"a"}, {"b", "c"}}, in);
    const float x1 = 0.016875f + 0.10125f + 0.016875f;
    expect_rect(cols, "a", {0.016875f, 0.03f, 0.10125f, 0.18f});
    expect_rect(cols, "b", {x1, 0.03f, 0.10125f, 0.18f});
    expect_rect(cols, "c", {x1, 0.03f + 0.18f + 0.03f, 0.10125f, 0.18f});
    // A long row is not clipped: slots run past the edge.
    auto long_row = b_template_slots("selfH", one_group(12), in);
    // The twelfth slot starts at 0.016875 + 11 x 0.118125 = 1.31625.
    EXPECT_GT(long_row["p11"].x, 1.0f);
}

TEST(BTemplates, SharedScreenTemplatesFitSixteenByNineCells) {
    SlotInputs wide{};
    auto five = b_template_slots("share_grid", one_group(5), wide);
    // The grid has four cells, so the fifth name gets no entry at all.
    EXPECT_EQ(five.size(), 4u);
    EXPECT_FALSE(five.contains("p4"));
    expect_rect(five, "p3", {0.5f, 0.5f, 0.5f, 0.5f});
    auto two = b_template_slots("share_grid", one_group(2), wide);
    expect_rect(two, "p0", {0, 0, 0.5f, 0.5f});
    expect_rect(two, "p1", {0.5f, 0, 0.5f, 0.5f});
    SlotInputs four_three{.width = 960, .height = 720};
    auto one = b_template_slots("share_grid", one_group(1), four_three);
    // A 16:9 picture 960 wide is 540 high, 0.75 of 720; the spare quarter is split above and
    // below.
    expect_rect(one, "p0", {0, 0.125f, 1.0f, 0.75f});
    auto two_43 = b_template_slots("share_grid", one_group(2), four_three);
    expect_rect(two_43, "p1", {0.5f, 0.0625f, 0.5f, 0.375f});
    auto row = b_template_slots("share_h", one_group(2), wide);
    // Two cells of 640 x 720 each hold a centred 640 x 360 picture.
    expect_rect(row, "p1", {0.5f, 0.25f, 0.5f, 0.5f});
    EXPECT_TRUE(b_template_slots("talk", one_group(3), wide).empty());
    EXPECT_TRUE(b_template_slots("", one_group(3), wide).empty());
}

// A trailing break stays, so a name appended later starts a new group, as "c" does in the second
// case.
TEST(BTemplates, OrderFollowsTheLayersAndLosesStrayBreaks) {
    const std::string br(kBreak);
    struct Case {
        std::vector<std::string> order, names, want;
    } cases[] = {
        {{br, "a", br, br, "b", br}, {"a", "b"}, {"a", br, "b", br}},
        {{"gone", "a", br, "gone"}, {"a", "c"}, {"a", br, "c"}},
        {{br, br}, {}, {}},
        {{"b", "a"}, {"a", "b", "c"}, {"b", "a", "c"}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalise_b_order(c.order, c.names), c.want);
}

}  // namespace
}  // namespace mirun::app::arrangement
