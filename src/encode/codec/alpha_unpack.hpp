#pragma once
// AlphaPack on the receiving side: the colour half of a packed picture (premultiplied over black)
// made straight again with the alpha its grey half carries, once per picture as it is decoded.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

struct SwsContext;

namespace mirun::encode {

// The alpha of a grey level: under 4 % is clear and the rest is stretched to full, so the codec's
// error at either end does not show as a faint veil or a see-through body.
inline float unpacked_alpha(int grey) { return std::clamp((grey / 255.0f - 0.04f) / 0.92f, 0.0f, 1.0f); }
inline uint8_t unpacked_alpha_byte(float alpha) {
    return static_cast<uint8_t>(std::clamp(std::round(alpha * 255.0f), 0.0f, 255.0f));
}
// A premultiplied colour byte made straight again for that alpha; nothing below a faint alpha,
// where the division would only magnify the codec's error.
inline uint8_t unpacked_colour(int colour, float alpha) {
    return alpha > 0.004f ? static_cast<uint8_t>(std::clamp(std::round(colour / alpha), 0.0f, 255.0f)) : 0;
}

// Rows of 4-byte pixels holding the colour half as converted (opaque) are made straight colour
// with their alpha, in place; `luma` is the grey half's full-range Y plane, row for row with them.
// Each pixel gets exactly the bytes of the rules above.
void unpack_alpha_rows(uint8_t* pixels, size_t stride, const uint8_t* luma, ptrdiff_t luma_stride,
                       uint32_t width, uint32_t rows);

// A decoded packed picture (4:2:0 planes of `height` full-range rows, colour above grey) as its
// colour half made straight, into `out` (width x 4 bytes a row, height / 2 rows; height a multiple
// of 4). `colour_rows` converts width x height / 2 of the planes' format to BGRA. `in_bands`: it
// converts bands of rows as it would the whole (its fast rows, which take each chroma row as it
// is), so each band is unpacked while it is still in the cache; else the half is converted first.
void packed_planes_to_bgra(SwsContext* colour_rows, const uint8_t* const planes[3], const int strides[3],
                           uint32_t width, uint32_t height, uint8_t* out, bool in_bands);

}  // namespace mirun::encode
