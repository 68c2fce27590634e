#pragma once
// The sixteen-pixel form of the conversion's rows, for processors that have AVX2: the same integer
// arithmetic as the four-pixel form, so the same bytes. Each kernel does the longest prefix of its
// row that is a whole number of its steps and returns how many pixels (or pairs) that was; the
// four-pixel form does the rest.
#include <cstdint>

namespace mirun::encode {

// Whether this processor runs the kernels below; asked once.
bool i420_avx2_usable();

// Factors of one plane: bytes 0 and 2 of a pixel (blue and red in either order) and byte 1.
struct PlaneWeights {
    int b0, b2, b1;
};

// Luma of `width` pixels: (w . px + `round`) >> 15, saturated to a byte; 32 pixels a step.
uint32_t luma_row_avx2(const uint8_t* px, uint32_t width, uint8_t* y, PlaneWeights w, int round);
// Both chroma planes of `pairs` 2 x 2 blocks of rows p0 and p1: (sum of the four w . px + `bias`)
// >> `shift`, saturated to a byte; 16 pairs a step.
uint32_t chroma_rows_avx2(const uint8_t* p0, const uint8_t* p1, uint32_t pairs, uint8_t* u, uint8_t* v,
                          PlaneWeights wu, PlaneWeights wv, int bias, int shift);
// The packed frame's colour row: each colour byte round(c * a / 255) as (t + (t >> 8)) >> 8 with
// t = c * a + 128, alpha 255; 8 pixels a step.
uint32_t premultiply_row_avx2(const uint8_t* src, uint32_t width, uint8_t* colour);
// The alpha bytes of `width` pixels; 32 pixels a step.
uint32_t alpha_row_avx2(const uint8_t* px, uint32_t width, uint8_t* a);

}  // namespace mirun::encode
