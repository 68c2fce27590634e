#pragma once
// Eight pixels' colour times their alpha, round(c * a / 255) as (t + (t >> 8)) >> 8 with
// t = c * a + 128; the alpha byte comes out as junk for the caller to set. For files built with
// AVX2 only.
#include <immintrin.h>

namespace mirun::encode {

inline __m256i premultiply8_avx2(__m256i px) {
    const __m256i zero = _mm256_setzero_si256(), bias = _mm256_set1_epi16(128);
    const __m256i lo = _mm256_unpacklo_epi8(px, zero), hi = _mm256_unpackhi_epi8(px, zero);
    const __m256i alo = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(lo, 0xff), 0xff);
    const __m256i ahi = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(hi, 0xff), 0xff);
    __m256i tlo = _mm256_add_epi16(_mm256_mullo_epi16(lo, alo), bias);
    __m256i thi = _mm256_add_epi16(_mm256_mullo_epi16(hi, ahi), bias);
    tlo = _mm256_srli_epi16(_mm256_add_epi16(tlo, _mm256_srli_epi16(tlo, 8)), 8);
    thi = _mm256_srli_epi16(_mm256_add_epi16(thi, _mm256_srli_epi16(thi, 8)), 8);
    return _mm256_packus_epi16(tlo, thi);
}

}  // namespace mirun::encode
