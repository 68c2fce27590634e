/*
 * Checks to_pixel_crop in two ways. A table pins exact results for chosen inputs, both those that
 * give bounds and those that must give none. A sweep over every combination of odd fractions and
 * frame sizes then checks only what must hold for whatever crop comes back. The table catches a
 * changed rounding or threshold, the sweep a result that leaves the frame.
 */
#include "app/layout/source_crop.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mirun::app::layout {
namespace {

// A 720 pixel square centred in 1280 x 720: 720 / 1280 = 0.5625 wide, and (1 - 0.5625) / 2 =
// 0.21875 is left on either side, which is 280 pixels.
constexpr NormRect kSquareInFrame{0.21875f, 0, 0.5625f, 1};

// The trim fractions run top, bottom, left, right: 0.25 in the third place moves x to 320, 0.1 in
// the first moves y to 72.
SendCrop with(std::optional<NormRect> crop, std::array<float, 4> trim = {0, 0, 0, 0},
              std::optional<NormRect> content = std::nullopt) {
    return SendCrop{crop, trim, content};
}

// The crop is taken from what the trim leaves. With 0.1 off the top, 72 of 720 rows go and 648
// remain, so a crop of half the height is 324 rows starting at 72.
TEST(ToPixelCrop, Cases) {
    const float nan = std::nanf("");
    struct Case {
        const char* what;
        SendCrop crop;
        uint32_t w, h;
        std::optional<PixelCrop> want;
    } cases[] = {
        {"centre quarter", with(NormRect{0.25f, 0.25f, 0.5f, 0.5f}), 1280, 720, PixelCrop{320, 180, 640, 360}},
        {"offsets 1.28 and 0.72 truncate, then round down to even",
         with(NormRect{0.001f, 0.001f, 0.5f, 0.5f}), 1280, 720, PixelCrop{0, 0, 640, 360}},
        {"odd frame: sizes rounded, then even", with(NormRect{0.5f, 0.5f, 0.5f, 0.5f}), 1281, 721,
         PixelCrop{640, 360, 640, 360}},
        {"trim only", with(std::nullopt, {0, 0, 0.25f, 0}), 1280, 720, PixelCrop{320, 0, 960, 720}},
        {"crop inside the trimmed picture", with(NormRect{0, 0, 0.5f, 0.5f}, {0.1f, 0, 0, 0}), 1280, 720,
         PixelCrop{0, 72, 640, 324}},
        {"trims above 0.95 count as 0.95", with(NormRect{0, 0, 1, 1}, {0, 0, 2.f, 0}), 1280, 720,
         PixelCrop{1216, 0, 64, 720}},
        {"a trim that is not a number cuts nothing", with(NormRect{0.25f, 0.25f, 0.5f, 0.5f}, {nan, 0, nan, 0}), 1280,
         720, PixelCrop{320, 180, 640, 360}},
        // No crop.
        {"no crop and no trim", with(std::nullopt), 1280, 720, std::nullopt},
        {"the whole frame", with(NormRect{0, 0, 1, 1}), 1280, 720, std::nullopt},
        {"within the whole-frame tolerance", with(NormRect{0.0004f, 0.0004f, 0.9995f, 0.9995f}), 1280, 720,
         std::nullopt},
        {"a pixel rounding that changes nothing", with(NormRect{0.0006f, 0, 0.9997f, 1}), 1280, 720, std::nullopt},
        {"the same on an odd width", with(NormRect{0.0006f, 0, 0.9997f, 1}), 1281, 720, std::nullopt},
        {"a frame 63 pixels wide", with(NormRect{0.25f, 0.25f, 0.5f, 0.5f}), 63, 720, std::nullopt},
        {"a frame 63 pixels high", with(NormRect{0.25f, 0.25f, 0.5f, 0.5f}), 1280, 63, std::nullopt},
        {"a crop narrower than 64 pixels", with(NormRect{0, 0, 0.04f, 0.5f}), 1280, 720, std::nullopt},
        {"visible part under 5 %", with(NormRect{0, 0, 1, 1}, {0, 0, 0.48f, 0.48f}), 1280, 720, std::nullopt},
        {"left and right trims of 0.5 leave nothing", with(std::nullopt, {0, 0, 0.5f, 0.5f}), 1280, 720,
         std::nullopt},
        {"a crop that is not a number has no size", with(NormRect{0, 0, nan, nan}), 1280, 720, std::nullopt},
        // The own material in the middle of the send composite (a square picture fitted into
        // 1280 x 720): only its part is sent, and trim and crop are parts of it.
        {"the material alone", with(std::nullopt, {}, kSquareInFrame), 1280, 720, PixelCrop{280, 0, 720, 720}},
        {"a trim of the material", with(std::nullopt, {0, 0, 0.5f, 0}, kSquareInFrame), 1280, 720,
         PixelCrop{640, 0, 360, 720}},
        {"a crop of the material", with(NormRect{0.5f, 0.5f, 0.5f, 0.5f}, {}, kSquareInFrame), 1280, 720,
         PixelCrop{640, 360, 360, 360}},
        {"material filling the frame", with(std::nullopt, {}, NormRect{0, 0, 1, 1}), 1280, 720, std::nullopt},
        {"a material box without width is none", with(std::nullopt, {}, NormRect{0.2f, 0, 0, 1}), 1280, 720,
         std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = to_pixel_crop(c.crop, c.w, c.h);
        // Presence is compared first, and the bounds only when both sides have some, so a mismatch
        // is reported without reading an empty optional.
        EXPECT_EQ(got.has_value(), c.want.has_value()) << c.what;
        if (got && c.want) EXPECT_EQ(*got, *c.want) << c.what << ": " << got->x << "," << got->y << " " << got->w << "x" << got->h;
    }
}

// Whatever the fractions, a crop is even, at least 64 pixels a side and inside the frame.
TEST(ToPixelCrop, EveryCropFitsItsFrame) {
    // Negative, tiny, oversized, infinite and not-a-number fractions, mixed with ordinary ones.
    const float values[] = {-1.f, -0.01f, 0.f, 0.0005f, 0.03f, 0.2f, 0.5f, 0.97f, 0.999f, 1.f, 1.5f, 1e30f,
                            std::nanf(""), INFINITY};
    // 64 is the smallest side that may be cropped at all; the odd sizes exercise the rounding to
    // even at the far edge.
    const std::pair<uint32_t, uint32_t> sizes[] = {{64, 64}, {65, 67}, {1280, 720}, {1921, 1079}};
    size_t crops = 0;
    for (auto [w, h] : sizes)
        for (float x : values)
            for (float cw : values)
                for (float trim : values) {
                    // The same value trims top and left, while the right side loses a fixed 0.1.
                    const SendCrop sc{NormRect{x, x * 0.5f, cw, cw}, {trim, 0, trim, 0.1f}};
                    const auto c = to_pixel_crop(sc, w, h);
                    if (!c) continue;
                    ++crops;
                    // The remainders are unsigned, so their sum is 0 only when all four numbers
                    // are even.
                    ASSERT_EQ(c->x % 2 + c->y % 2 + c->w % 2 + c->h % 2, 0u);
                    ASSERT_GE(c->w, 64u);
                    ASSERT_GE(c->h, 64u);
                    // Added in 64 bits, so a huge offset cannot wrap around and pass as inside the
                    // frame.
                    ASSERT_LE(uint64_t(c->x) + c->w, w);
                    ASSERT_LE(uint64_t(c->y) + c->h, h);
                }
    // Without this the test would also pass if no combination gave a crop.
    EXPECT_GT(crops, 0u);
}

}  // namespace
}  // namespace mirun::app::layout
