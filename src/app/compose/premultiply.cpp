/*
 * Multiplies each pixel's colour by its own alpha, taking a run in stages that get narrower:
 * blocks of eight where the processor has AVX2, then blocks of four, then single pixels. One index
 * runs through the stages, so each starts where the last stopped, and they must round alike or the
 * seams would show. The span form works out where each row's drawn columns lie and hands them to
 * the plain form.
 */
#include "app/compose/premultiply.hpp"

#include <emmintrin.h>

#include "app/compose/drawn_spans.hpp"
#include "app/compose/row_kernels_avx2.hpp"

namespace mirun::app {
namespace {

// round(c * a / 255) with integers only.
inline uint8_t premul(uint32_t c, uint32_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

}  // namespace

void premultiply_pixels(const uint8_t* src, uint8_t* dst, size_t pixels, bool opaque) {
    size_t i = 0;
#if defined(MIRUN_AVX2_KERNELS)
    // The count returned is a multiple of eight: of 23 pixels this does 16, the loop below 4 more
    // and the scalar tail the last 3.
    if (row_kernels_avx2_usable()) i = premultiply_avx2(src, dst, pixels, opaque);
#endif
    // Four pixels at a time: colour x alpha rounded as (t + (t >> 8)) >> 8 with t = c * a + 128,
    // which equals round(c * a / 255) for every byte pair; the alpha byte times itself is replaced.
    const __m128i alpha_byte = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
    for (; i + 4 <= pixels; i += 4) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i * 4));
        // A canvas is mostly opaque or clear, whose pixels premultiply to themselves and to nothing.
        const int alpha_bits = _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(px, alpha_byte), alpha_byte)) & 0x8888;
        if (alpha_bits == 0x8888) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), px);
            continue;
        }
        // With `opaque` a clear block cannot leave here: its pixels must become black with alpha
        // 255, which the multiplication below gives.
        if (!opaque && _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(px, alpha_byte), zero)) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), zero);
            continue;
        }
        __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
        __m128i alo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xff), 0xff);
        __m128i ahi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xff), 0xff);
        // The sums fit unsigned 16 bits: 255 * 255 + 128 = 65153. For c = 200 and a = 128, t is
        // 25728, t >> 8 is 100, and 25828 >> 8 gives 100.
        __m128i tlo = _mm_add_epi16(_mm_mullo_epi16(lo, alo), bias);
        __m128i thi = _mm_add_epi16(_mm_mullo_epi16(hi, ahi), bias);
        tlo = _mm_srli_epi16(_mm_add_epi16(tlo, _mm_srli_epi16(tlo, 8)), 8);
        thi = _mm_srli_epi16(_mm_add_epi16(thi, _mm_srli_epi16(thi, 8)), 8);
        const __m128i alpha = opaque ? alpha_byte : _mm_and_si128(px, alpha_byte);
        const __m128i colour = _mm_andnot_si128(alpha_byte, _mm_packus_epi16(tlo, thi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i * 4), _mm_or_si128(colour, alpha));
    }
    for (; i < pixels; ++i) {
        const uint8_t* s = src + i * 4;
        uint8_t* d = dst + i * 4;
        const uint32_t a = s[3];
        d[0] = premul(s[0], a);
        d[1] = premul(s[1], a);
        d[2] = premul(s[2], a);
        d[3] = opaque ? 255 : static_cast<uint8_t>(a);
    }
}

void premultiply_spans(const uint8_t* src, uint8_t* dst, const DrawnSpans& where, bool opaque) {
    for (uint32_t row = 0; row < where.height(); ++row)
        if (const auto [lo, hi] = where.columns(row); lo < hi) {
            // Canvas rows follow one another without padding. Pixels outside the spans are not
            // written, so `dst` keeps what it had there.
            const size_t at = (size_t{row} * where.width() + lo) * 4;
            premultiply_pixels(src + at, dst + at, hi - lo, opaque);
        }
}

}  // namespace mirun::app
