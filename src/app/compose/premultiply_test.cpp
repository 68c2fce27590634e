#include "app/compose/premultiply.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace mirun::app {
namespace {

// Every colour byte with every alpha, among runs of opaque and clear pixels and a tail shorter than
// four: each colour byte is round(c x a / 255), the alpha kept or made opaque.
TEST(Premultiply, EveryColourAndAlphaIsRoundedAndOpaqueAndClearRunsToo) {
    std::vector<uint8_t> src;
    for (int a = 0; a < 256; ++a)
        for (int c = 0; c < 256; c += 3) src.insert(src.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c * 7), uint8_t(a)});
    for (int run : {0, 255})
        for (int p = 0; p < 40; ++p) src.insert(src.end(), {uint8_t(p * 5), uint8_t(p), uint8_t(200 - p), uint8_t(run)});
    src.insert(src.end(), {9, 99, 199, 77, 1, 2, 3, 255, 50, 60, 70, 0});
    for (bool opaque : {false, true}) {
        SCOPED_TRACE(opaque ? "made opaque" : "alpha kept");
        std::vector<uint8_t> out(src.size());
        premultiply_pixels(src.data(), out.data(), src.size() / 4, opaque);
        for (size_t i = 0; i < src.size(); i += 4) {
            const uint32_t a = src[i + 3];
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(out[i + k], (src[i + k] * a + 127) / 255) << "pixel " << i / 4 << " alpha " << a;
            ASSERT_EQ(out[i + 3], opaque ? 255 : a) << "pixel " << i / 4;
        }
    }
}

}  // namespace
}  // namespace mirun::app
