#include "app/sources/title_bar_trim.hpp"

#include <gtest/gtest.h>

#include "app/state/state.hpp"

namespace mirun::app {
namespace {

// A body of stripes (never uniform across the sampled columns) under a bar of `bar` rows.
base::VideoFrame window_frame(uint32_t w, uint32_t h, uint32_t bar, int odd_row = -1) {
    base::VideoFrame f{std::vector<uint8_t>(size_t{w} * h * 4), w, h, base::kFormatBgra};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &f.data[(size_t{y} * w + x) * 4];
            uint8_t v = y < bar && int(y) != odd_row ? 60 : ((x / 7) % 2 ? 230 : 20);
            p[0] = p[1] = p[2] = v;
            p[3] = 255;
        }
    return f;
}

TEST(TitleBarTrim, FindsBandsOfSixteenRowsOrMore) {
    struct Case {
        uint32_t bar;
        int odd_row;
        std::optional<uint32_t> want;
    } cases[] = {
        {30, -1, 30},                          // a 30-row bar over a different body
        {12, -1, std::nullopt},                // too short
        {16, -1, 16},           {30, 10, 30},  // one icon row inside the bar does not end it
        {48, -1, std::nullopt},                // the whole scan matches: no end found
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_title_bar_trim(window_frame(200, 120, c.bar, c.odd_row)), c.want) << c.bar;
}

TEST(TitleBarTrim, TinyBlackOrShortFramesGiveNothing) {
    EXPECT_EQ(detect_title_bar_trim(window_frame(3, 100, 30)), std::nullopt);
    EXPECT_EQ(detect_title_bar_trim(window_frame(100, 3, 2)), std::nullopt);
    base::VideoFrame black{std::vector<uint8_t>(200 * 120 * 4, 0), 200, 120, base::kFormatBgra};
    EXPECT_LT(non_black_share(black), 0.01f);
    EXPECT_EQ(detect_title_bar_trim(black), std::nullopt);
    auto cut = window_frame(200, 120, 30);
    cut.data.resize(200 * 4 * 10);  // rows end before the scan does: refused, not over-read
    EXPECT_EQ(detect_title_bar_trim(cut), std::nullopt);
}

TEST(TitleBarTrim, AppliedAsAFractionCappedAtFortyFivePercent) {
    SharedState st;
    st.layers.lock()->push_back(default_layer(LayerKind::selected_source, "WGC monitor 0", 0));
    apply_title_bar_trim(st, "WGC monitor 0", 30, 720);
    EXPECT_FLOAT_EQ(st.layers.lock()->front().trim[0], 30.0f / 720.0f);
    apply_title_bar_trim(st, "WGC monitor 0", 400, 720);
    EXPECT_FLOAT_EQ(st.layers.lock()->front().trim[0], 0.45f);
    EXPECT_FLOAT_EQ(st.layers.lock()->front().base_trim_top, 0.45f);
    apply_title_bar_trim(st, "WGC monitor 0", 30, 0);  // no height: unchanged
    EXPECT_FLOAT_EQ(st.layers.lock()->front().trim[0], 0.45f);
}

}  // namespace
}  // namespace mirun::app
