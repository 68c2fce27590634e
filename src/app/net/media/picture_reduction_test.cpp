/*
 * Checks picture_reduction against a table of stream and drawn sizes, including absent, zero and
 * NaN ones; each row's text names it when it fails.
 */
#include "app/net/media/picture_reduction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace mirun::app {
namespace {

TEST(PictureReduction, AsSmallAsTheLayerShowsItAndNoSmaller) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first row needs the 2 % allowance: 1280 / 320.75 is about 3.99 and would give 2, but
    // with the allowance it is 4.07 and gives 4. At 160x720 the ratios are 8.16 and 1.02, so the
    // height holds the result at 1.
    struct Case {
        const char* what;
        uint32_t w, h;
        std::optional<std::pair<float, float>> drawn;
        uint32_t by;
    } cases[] = {
        {"a quarter across, sampled from the whole", 1280, 720, {{320.75f, 180.3f}}, 4},
        {"the reduced picture drawn at its size keeps it", 1280, 720, {{320, 180}}, 4},
        {"a little larger than a quarter", 1280, 720, {{330, 186}}, 2},
        {"at its size", 1280, 720, {{1280, 720}}, 1},
        {"larger than it", 1280, 720, {{2560, 1440}}, 1},
        {"the narrower side decides", 1280, 720, {{160, 720}}, 1},
        {"tiny", 1280, 720, {{10, 6}}, 8},
        {"not drawn", 1280, 720, {{0, 0}}, 1},
        {"not known", 1280, 720, std::nullopt, 1},
        {"no number", 1280, 720, {{nan, 180}}, 1},
        {"an empty stream", 0, 0, {{320, 180}}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(picture_reduction(c.w, c.h, c.drawn), c.by) << c.what;
}

}  // namespace
}  // namespace mirun::app
