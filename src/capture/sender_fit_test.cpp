// The reduction of a picture too large for the canvas.
#include "capture/sender_fit.hpp"

#include <gtest/gtest.h>

namespace mirun::capture {
namespace {

std::optional<std::vector<uint8_t>> reduced(uint32_t w, uint32_t h, const std::vector<uint8_t>& px, uint32_t max_w,
                                            uint32_t max_h, std::pair<uint32_t, uint32_t>* size = nullptr) {
    auto r = PictureReduction::to_fit(w, h, max_w, max_h);
    if (!r) return std::nullopt;
    std::vector<uint8_t> out(size_t{r->width()} * r->height() * 4);
    r->apply(px.data(), out.data());
    if (size) *size = {r->width(), r->height()};
    return out;
}

TEST(SenderFit, OnlyWhatIsTooLargeIsReducedAndClearPixelsLendNoColour) {
    EXPECT_FALSE(reduced(4, 2, std::vector<uint8_t>(32), 4, 2));
    // Two pixels into one: an opaque red and a clear one whose colour bytes are green.
    std::pair<uint32_t, uint32_t> size;
    auto r = reduced(2, 1, {0, 0, 255, 255, 0, 255, 0, 0}, 1, 1, &size);
    ASSERT_TRUE(r);
    EXPECT_EQ(size, std::pair(1u, 1u));
    EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 255, 128}));
    // One alpha over a patch: the plain rounded mean; a clear patch stays clear black.
    r = reduced(2, 2, {10, 0, 7, 128, 20, 0, 7, 128, 30, 0, 7, 128, 41, 255, 8, 128}, 1, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint8_t>{25, 64, 7, 128}));
    r = reduced(2, 2, {10, 0, 7, 0, 20, 0, 7, 0, 30, 0, 7, 0, 41, 255, 8, 0}, 1, 1);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (std::vector<uint8_t>{0, 0, 0, 0}));
    // Wider than tall: the width binds and the height follows, never below a row.
    r = reduced(8, 1, std::vector<uint8_t>(32, 255), 2, 2, &size);
    ASSERT_TRUE(r);
    EXPECT_EQ(size, std::pair(2u, 1u));
}

}  // namespace
}  // namespace mirun::capture
