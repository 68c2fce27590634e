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
    (void)blocks.finish();  // a picture not converted through the map
    EXPECT_EQ(picture({}), (V{0, 0}));
    EXPECT_EQ(picture({}), (V{0, 0}));
    EXPECT_EQ(picture({}, 48), (V{0, 0, 0}));
}

}  // namespace
}  // namespace mirun::encode
