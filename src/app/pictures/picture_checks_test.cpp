/*
 * Pins down which picture inputs are accepted and the exact bytes the conversions produce. The
 * tables pair accepted inputs with near misses, so a loosened or tightened rule shows up as a
 * single failing row. No fixture is needed, as the functions under test work on their arguments
 * alone.
 */
#include "app/pictures/picture_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mirun::app::pictures {
namespace {

TEST(PictureChecks, DataUrlTable) {
    const std::string big = "data:image/png;base64," + std::string(699976, 'A');  // 699,998 bytes
    struct Case {
        std::string url;
        size_t max;
        bool ok;
    } cases[] = {
        {"data:image/png;base64,iVBORw0KGgo=", 1000, true},
        {"data:image/jpeg;base64,/9j/4AAQ", 1000, true},
        {"data:image/gif;base64,R0lGODlh", 1000, true},
        {"data:image/webp;base64,UklGRg==", 1000, true},
        {big, 699998, true},
        {big, 699997, false},                                  // one byte over the bound
        {"data:image/svg+xml;base64,PHN2Zz4=", 1000, false},   // markup, not a raster picture
        {"data:image/png,iVBORw0KGgo=", 1000, false},          // not Base64
        {"data:text/html;base64,PGI+", 1000, false},
        {"DATA:IMAGE/PNG;BASE64,iVBORw0KGgo=", 1000, false},   // prefixes are exact
        {"data:image/png;base64,", 1000, false},               // nothing after the prefix
        {"data:image/png;base64,iVBORw0KGgo", 1000, false},    // padding missing
        {"data:image/png;base64,iVBO\nRw0K", 1000, false},     // whitespace
        {"data:image/png;base64,iVB=Rw0K", 1000, false},       // padding inside
        {"data:image/png;base64,iVBORw0KGg-_", 1000, false},   // URL-safe alphabet
        {"data:image/png;base64,A===", 1000, false},
        {"data:image/png;base64,iVBORw0KGgo=\"><script>", 1000, false},
    };
    for (const auto& c : cases) {
        // The label is cut to 60 characters so that a failure on the long URL stays readable.
        EXPECT_EQ(check_image_data_url(c.url, c.max).has_value(), c.ok) << c.url.substr(0, 60);
    }
    EXPECT_FALSE(check_image_data_url("data:image/svg+xml;base64,PHN2Zz4=", 1000).error().empty());
}

// Rows with a zero or 4097 side carry the matching byte length, so only the side rule can refuse
// them. 256x256 needs 262144 bytes and is tried one below and one above.
TEST(PictureChecks, PixelBufferTable) {
    struct Case {
        uint32_t w, h;
        size_t bytes;
        bool ok;
    } cases[] = {
        {1, 1, 4, true},       {4096, 1, 16384, true},         {4096, 4096, size_t(4096) * 4096 * 4, true},
        {0, 1, 0, false},      {1, 0, 0, false},                {4097, 1, 4097 * 4, false},
        {1, 4097, 4097 * 4, false},                             {256, 256, 262143, false},
        {256, 256, 262145, false},                              {UINT32_MAX, UINT32_MAX, 0, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(check_pixel_buffer(c.w, c.h, c.bytes).has_value(), c.ok) << c.w << "x" << c.h << " " << c.bytes;
    }
}

TEST(PictureChecks, DecodesStrictBase64) {
    auto d = decode_base64("AP8Qgw==");
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, (std::vector<uint8_t>{0x00, 0xff, 0x10, 0x83}));
    EXPECT_EQ(base64_decoded_size("AP8Qgw=="), 4u);
    EXPECT_EQ(base64_decoded_size("AP8Q"), 3u);
    EXPECT_EQ(decode_base64("")->size(), 0u);
    // The first three fail on length, "AP8Qg===" and "AP-_" on the alphabet, and the last two on
    // trailing bits: in "AP9=" the 9 is 61, whose low two bits are 01.
    for (const char* bad : {"AP8Qgw", "AP8Q\ngw==", "AP8Q gw==", "AP8Qg===", "AP-_", "AP8Qgx==", "AP9="}) {
        auto r = decode_base64(bad);
        EXPECT_FALSE(r.has_value()) << bad;
        // EXPECT_FALSE does not end the test, and error() may only be read when there is no value.
        if (!r) {
            EXPECT_FALSE(r.error().empty());
        }
    }
}

// The three pixels have alpha 128, 0 and 255: the first is scaled, the second loses its colour
// entirely, and the opaque third only has red and blue swapped.
TEST(PictureChecks, PremultipliesIntoBgra) {
    std::vector<uint8_t> px{255, 128, 0, 128, 10, 200, 30, 0, 1, 2, 3, 255};
    rgba_to_premultiplied_bgra(px);
    EXPECT_EQ(px, (std::vector<uint8_t>{0, 64, 128, 128, 0, 0, 0, 0, 3, 2, 1, 255}));
}

}  // namespace
}  // namespace mirun::app::pictures
