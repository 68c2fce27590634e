#include "encode/codec/still_blocks.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirun::encode {
namespace {

// A block is named still at the second picture after it changed, and never when the picture
// before was not finished, was forgotten, or had another size.
TEST(StillBlocks, StillOnlyOnceTwoPicturesAfterTheChangeAgree) {
    StillBlocks blocks;
    const auto picture = [&](std::vector<size_t> changed, uint32_t w = 32) {
        auto map = blocks.start(w, 16);
        for (size_t i : changed) map[i] = 1;
        auto s = blocks.finish();
        return std::vector<uint8_t>(s.begin(), s.end());
    };
    using V = std::vector<uint8_t>;
    EXPECT_EQ(picture({}), (V{0, 0}));  // nothing before it
    EXPECT_EQ(picture({0}), (V{0, 0}));
    EXPECT_EQ(picture({}), (V{0, 1}));
    EXPECT_EQ(picture({}), (V{1, 1}));
    EXPECT_EQ(picture({1}), (V{1, 0}));
    blocks.forget();
    EXPECT_EQ(picture({}), (V{0, 0}));
    EXPECT_EQ(picture({}), (V{0, 0}));
    EXPECT_EQ(picture({}), (V{1, 1}));
    (void)blocks.finish();  // a picture converted without the map
    EXPECT_EQ(picture({}), (V{0, 0}));
    EXPECT_EQ(picture({}), (V{1, 1}));
    EXPECT_EQ(picture({}, 48), (V{0, 0, 0}));
}

// After a picture that changed nearly everywhere, the next few are not watched; the first watched
// again starts the count afresh.
TEST(StillBlocks, RestsAfterAPictureThatChangedNearlyEverywhere) {
    StillBlocks blocks;
    const auto picture = [&](std::vector<size_t> changed) {
        auto map = blocks.start(64, 16);  // four blocks
        const bool watched = !map.empty();
        if (watched)
            for (size_t i : changed) map[i] = 1;
        (void)blocks.finish();
        return watched;
    };
    EXPECT_TRUE(picture({}));
    EXPECT_TRUE(picture({0, 1, 2}));  // three of four: not more than three quarters
    EXPECT_TRUE(picture({0, 1, 2, 3}));
    int unwatched = 0;
    while (blocks.start(64, 16).empty()) {
        (void)blocks.finish();
        ++unwatched;
    }
    EXPECT_EQ(unwatched, 7);
    const auto still = blocks.finish();  // unchanged, but the pictures before were not watched
    EXPECT_EQ(std::vector<uint8_t>(still.begin(), still.end()), std::vector<uint8_t>(4, 0));
}

}  // namespace
}  // namespace mirun::encode
