#include "encode/codec/alpha_unpack.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirun::encode {
namespace {

// Every grey level with every colour byte, in rows whose runs are all of one grey (the clear and
// opaque runs the kernel skips) and rows where the grey changes from pixel to pixel, with a tail
// shorter than a run: each pixel is the per-pixel rule's.
TEST(AlphaUnpack, EveryGreyAndColourGivesTheRulesBytes) {
    constexpr uint32_t kWidth = 256 + 13;
    for (bool uniform : {true, false}) {
        SCOPED_TRACE(uniform ? "one grey a row" : "greys changing along the row");
        std::vector<uint8_t> pixels(size_t{kWidth} * 4 * 256), luma(size_t{kWidth} * 256);
        for (uint32_t row = 0; row < 256; ++row)
            for (uint32_t x = 0; x < kWidth; ++x) {
                uint8_t* p = &pixels[(size_t{row} * kWidth + x) * 4];
                p[0] = static_cast<uint8_t>(x);
                p[1] = static_cast<uint8_t>(255 - x);
                p[2] = static_cast<uint8_t>(x * 7 + row);
                p[3] = 255;
                luma[size_t{row} * kWidth + x] = static_cast<uint8_t>(uniform ? row : row + x * 5);
            }
        const std::vector<uint8_t> before = pixels;
        unpack_alpha_rows(pixels.data(), size_t{kWidth} * 4, luma.data(), kWidth, kWidth, 256);
        for (size_t i = 0; i < luma.size(); ++i) {
            const float a = unpacked_alpha(luma[i]);
            const uint8_t* was = &before[i * 4];
            const uint8_t want[4] = {unpacked_colour(was[0], a), unpacked_colour(was[1], a),
                                     unpacked_colour(was[2], a), unpacked_alpha_byte(a)};
            ASSERT_EQ(std::vector<uint8_t>(want, want + 4),
                      std::vector<uint8_t>(&pixels[i * 4], &pixels[i * 4] + 4))
                << "grey " << int(luma[i]) << " at pixel " << i % kWidth << " of row " << i / kWidth;
        }
    }
}

}  // namespace
}  // namespace mirun::encode
