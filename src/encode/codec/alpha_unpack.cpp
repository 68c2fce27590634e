#include "encode/codec/alpha_unpack.hpp"

#include <emmintrin.h>

#include <array>
#include <cmath>
#include <cstring>

#include "encode/codec/alpha_unpack_avx2.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

namespace mirun::encode {
namespace {

// round(q) for q >= 0, halves away from zero as std::round: q minus its whole part is exact.
inline __m128i round_up_halves(__m128 q) {
    const __m128i whole = _mm_cvttps_epi32(q);
    const __m128 frac = _mm_sub_ps(q, _mm_cvtepi32_ps(whole));
    return _mm_sub_epi32(whole, _mm_castps_si128(_mm_cmpge_ps(frac, _mm_set1_ps(0.5f))));
}

inline uint8_t rounded_product(int c, float r) {
    const float q = c * r, whole = std::trunc(q);
    return static_cast<uint8_t>(std::min(static_cast<int>(whole) + (q - whole >= 0.5f), 255));
}

// Per grey byte: its alpha, that alpha's byte, a factor whose product with each colour byte rounds
// as the division by the alpha does (a division costs a dozen multiplications), and the bounds of
// the two runs that need no arithmetic (an avatar's picture is mostly clear or opaque).
struct GreyTable {
    std::array<float, 256> alpha{};
    std::array<uint8_t, 256> alpha_byte{};
    std::array<float, 256> factor{};
    std::array<int32_t, 256> alpha_word{};  // the alpha byte, for the eight-pixel kernel's loads
    bool factors = true;    // every grey has its factor; else the rule itself is applied
    int clear_up_to = -1;   // every grey <= this: alpha 0, colour 0
    int opaque_from = 256;  // every grey >= this: alpha 1, colour as it is
    GreyTable() {
        for (int g = 0; g < 256; ++g) {
            const float a = alpha[g] = unpacked_alpha(g);
            alpha_word[g] = alpha_byte[g] = unpacked_alpha_byte(a);
            factors = factors && find_factor(a, factor[g]);
        }
        while (clear_up_to < 255 && alpha[clear_up_to + 1] == 0.0f) ++clear_up_to;
        while (opaque_from > 0 && alpha[opaque_from - 1] == 1.0f) --opaque_from;
    }
    // 1 / a, or the nearest float to it that gives the rule's byte for every colour byte.
    static bool find_factor(float a, float& out) {
        const auto exact = [a](float r) {
            for (int c = 0; c < 256; ++c)
                if (rounded_product(c, r) != unpacked_colour(c, a)) return false;
            return true;
        };
        if (!(a > 0.004f)) return exact(out = 0.0f);
        float below = 1.0f / a, above = below;
        if (exact(out = below)) return true;
        for (int step = 0; step < 64; ++step) {
            below = std::nextafter(below, 0.0f);
            above = std::nextafter(above, 2.0f * above);
            if (exact(out = below) || exact(out = above)) return true;
        }
        return false;
    }
};

// Four pixels' colour times their factors `r`, rounded, with the alpha bytes in the low bytes of
// `alpha`'s lanes. A product past 255 saturates as the packs narrow it.
inline __m128i unpack4(__m128i px, __m128 r, __m128i alpha) {
    const __m128i low = _mm_set1_epi32(255);
    __m128i ch[3];
    for (int k = 0; k < 3; ++k)
        ch[k] =
            round_up_halves(_mm_mul_ps(_mm_cvtepi32_ps(_mm_and_si128(_mm_srli_epi32(px, 8 * k), low)), r));
    // Lanes to bytes: (b, g) and (r, a) as 16-bit pairs, then pixels.
    const __m128i bg = _mm_packs_epi32(ch[0], ch[1]), ra = _mm_packs_epi32(ch[2], alpha);
    const __m128i bytes = _mm_packus_epi16(bg, ra);                          // b0..b3 g0..g3 r0..r3 a0..a3
    const __m128i bg8 = _mm_unpacklo_epi8(bytes, _mm_srli_si128(bytes, 4));  // b0 g0 b1 g1 ...
    const __m128i ra8 = _mm_unpacklo_epi8(_mm_srli_si128(bytes, 8), _mm_srli_si128(bytes, 12));  // r0 a0 ...
    return _mm_unpacklo_epi16(bg8, ra8);
}

void unpack_px(uint8_t* d, uint8_t grey, const GreyTable& t) {
    const float a = t.alpha[grey];
    for (int k = 0; k < 3; ++k) d[k] = unpacked_colour(d[k], a);
    d[3] = t.alpha_byte[grey];
}

void unpack_row(uint8_t* p, const uint8_t* y, uint32_t width, const GreyTable& t) {
    uint32_t x = 0;
    const __m128i sign = _mm_set1_epi8(static_cast<char>(0x80));
    // Unsigned byte compares as signed ones on bytes offset by 128.
    // (The rule makes both runs: clear_up_to is about 10 and opaque_from about 245.)
    const __m128i clear = _mm_set1_epi8(static_cast<char>(t.clear_up_to - 128 + 1));
    const __m128i opaque = _mm_set1_epi8(static_cast<char>(t.opaque_from - 128 - 1));
    for (; x + 16 <= width; x += 16) {
        const __m128i ys = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + x)), sign);
        const int opaque_bits = _mm_movemask_epi8(_mm_cmpgt_epi8(ys, opaque));
        if (opaque_bits == 0xffff) continue;
        const int clear_bits = _mm_movemask_epi8(_mm_cmplt_epi8(ys, clear));
        uint8_t* d = p + size_t{x} * 4;
        if (clear_bits == 0xffff) {
            std::memset(d, 0, 64);
            continue;
        }
#if defined(MIRUN_AVX2_KERNELS)
        if (t.factors && alpha_unpack_avx2_usable()) {
            // An edge: only its eights that are neither clear nor opaque take the arithmetic.
            for (int k = 0; k < 2; ++k) {
                const int shift = 8 * k;
                if ((opaque_bits >> shift & 255) == 255) continue;
                if ((clear_bits >> shift & 255) == 255) std::memset(d + shift * 4, 0, 32);
                else unpack8_avx2(d + shift * 4, y + x + shift, t.factor.data(), t.alpha_word.data());
            }
            continue;
        }
#endif
        // An edge: only its fours that are neither clear nor opaque take the arithmetic.
        for (int k = 0; k < 4; ++k) {
            const int shift = 4 * k;
            if ((opaque_bits >> shift & 15) == 15) continue;
            __m128i* at = reinterpret_cast<__m128i*>(d + shift * 4);
            if ((clear_bits >> shift & 15) == 15) {
                _mm_storeu_si128(at, _mm_setzero_si128());
                continue;
            }
            const uint8_t* g = y + x + shift;
            if (!t.factors) {
                for (int i = 0; i < 4; ++i) unpack_px(d + (shift + i) * 4, g[i], t);
                continue;
            }
            const __m128 r = _mm_setr_ps(t.factor[g[0]], t.factor[g[1]], t.factor[g[2]], t.factor[g[3]]);
            const __m128i a = _mm_setr_epi32(t.alpha_byte[g[0]], t.alpha_byte[g[1]], t.alpha_byte[g[2]],
                                             t.alpha_byte[g[3]]);
            _mm_storeu_si128(at, unpack4(_mm_loadu_si128(at), r, a));
        }
    }
    for (; x < width; ++x) unpack_px(p + size_t{x} * 4, y[x], t);
}

}  // namespace

void unpack_alpha_rows(uint8_t* pixels, size_t stride, const uint8_t* luma, ptrdiff_t luma_stride,
                       uint32_t width, uint32_t rows) {
    static const GreyTable t;
    for (uint32_t r = 0; r < rows; ++r) unpack_row(pixels + stride * r, luma + luma_stride * r, width, t);
}

void packed_planes_to_bgra(SwsContext* colour_rows, const uint8_t* const planes[3], const int strides[3],
                           uint32_t width, uint32_t height, uint8_t* out, bool in_bands) {
    const uint32_t rows = height / 2;
    const uint32_t kBand = in_bands ? 16 : rows;  // 16 rows: about 80 KB of pixels at 1280
    const size_t row_bytes = size_t{width} * 4;
    uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    const int dst_stride[4] = {static_cast<int>(row_bytes), 0, 0, 0};
    for (uint32_t y = 0; y < rows; y += kBand) {
        const uint32_t n = std::min(kBand, rows - y);
        const uint8_t* band[3] = {planes[0] + ptrdiff_t(strides[0]) * y,
                                  planes[1] + ptrdiff_t(strides[1]) * (y / 2),
                                  planes[2] + ptrdiff_t(strides[2]) * (y / 2)};
        sws_scale(colour_rows, band, strides, static_cast<int>(y), static_cast<int>(n), dst, dst_stride);
        unpack_alpha_rows(out + row_bytes * y, row_bytes, planes[0] + ptrdiff_t(strides[0]) * (rows + y),
                          strides[0], width, n);
    }
}

}  // namespace mirun::encode
