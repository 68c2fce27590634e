/*
 * Checks the cut on a frame whose bytes hold their own index, so an expected value is also a
 * source offset, and checks that refused input comes back unchanged with one warning.
 */
#include "encode/frame_crop.hpp"

#include <gtest/gtest.h>

#include <numeric>

#include "base/log.hpp"

namespace mirun::encode {
namespace {

std::vector<uint8_t> numbered(size_t n) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), uint8_t{0});
    return v;
}

TEST(CropFrame4ch, CopiesTheRowsOfTheCrop) {
    // 4 x 3 pixels; byte i holds i.
    const auto frame = numbered(4 * 3 * 4);
    const auto out = crop_frame_4ch(frame, 4, 3, PixelCrop{1, 1, 2, 2});
    // With a stride of 16 the crop at (1, 1) begins at byte 16 + 4 = 20 and its second row at 20 +
    // 16 = 36; each row is 2 * 4 = 8 bytes.
    const std::vector<uint8_t> want{20, 21, 22, 23, 24, 25, 26, 27, 36, 37, 38, 39, 40, 41, 42, 43};
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), want);
    const auto whole = crop_frame_4ch(frame, 4, 3, PixelCrop{0, 0, 4, 3});
    EXPECT_EQ(std::vector<uint8_t>(whole.begin(), whole.end()), frame);
}

TEST(CropFrame4ch, SendsTheWholeFrameWhenTheCropDoesNotFit) {
    const auto frame = numbered(4 * 3 * 4);
    struct Case {
        const char* what;
        size_t len;
        PixelCrop crop;
    } cases[] = {
        {"one pixel past the right edge", frame.size(), {2, 0, 3, 1}},
        {"one row past the bottom", frame.size(), {0, 1, 1, 3}},
        {"an offset that would wrap", frame.size(), {UINT32_MAX, 0, 2, 1}},
        {"a frame shorter than its size", frame.size() - 1, {0, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        base::log::Capture logs;
        // The last case passes 47 bytes where 4 x 3 x 4 needs 48, so it is refused although its 1
        // x 1 crop lies inside the frame.
        const std::span<const uint8_t> bytes(frame.data(), c.len);
        const auto out = crop_frame_4ch(bytes, 4, 3, c.crop);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.end()), std::vector<uint8_t>(bytes.begin(), bytes.end())) << c.what;
        EXPECT_EQ(logs.count("crop_frame_4ch: 範囲外（クロップせず送信）"), 1u) << c.what;
    }
}

}  // namespace
}  // namespace mirun::encode
