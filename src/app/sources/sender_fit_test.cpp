// The reduction of a picture too large for the canvas.
#include "app/sources/sender_fit.hpp"

#include <gtest/gtest.h>

namespace mirun::app::sources {
namespace {

base::VideoFrame frame_of(uint32_t w, uint32_t h, std::vector<uint8_t> data) { return {std::move(data), w, h}; }

TEST(SenderFit, OnlyWhatIsTooLargeIsReducedAndClearPixelsLendNoColour) {
    EXPECT_FALSE(reduced_to_fit(frame_of(4, 2, std::vector<uint8_t>(32)), 4, 2));
    // Two pixels into one: an opaque red and a clear one whose colour bytes are green.
    auto r = reduced_to_fit(frame_of(2, 1, {0, 0, 255, 255, 0, 255, 0, 0}), 1, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(1u, 1u));
    EXPECT_EQ(r->data, (std::vector<uint8_t>{0, 0, 255, 128}));
    // Wider than tall: the width binds and the height follows, never below a row.
    r = reduced_to_fit(frame_of(8, 1, std::vector<uint8_t>(32, 255)), 2, 2);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::pair(r->width, r->height), std::pair(2u, 1u));
}

}  // namespace
}  // namespace mirun::app::sources
