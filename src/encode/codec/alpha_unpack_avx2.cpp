#include "encode/codec/alpha_unpack_avx2.hpp"

#include <immintrin.h>

// Built with AVX2 enabled for this file only; nothing here runs unless the processor has it.
namespace mirun::encode {
namespace {

// round(q) for q >= 0, halves away from zero, as the four-pixel form rounds.
inline __m256i round_up_halves(__m256 q) {
    const __m256i whole = _mm256_cvttps_epi32(q);
    const __m256 frac = _mm256_sub_ps(q, _mm256_cvtepi32_ps(whole));
    return _mm256_sub_epi32(whole, _mm256_castps_si256(_mm256_cmp_ps(frac, _mm256_set1_ps(0.5f), _CMP_GE_OQ)));
}

}  // namespace

bool alpha_unpack_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

void unpack8_avx2(uint8_t* pixels, const uint8_t* grey, const float* factor, const int32_t* alpha_word) {
    const __m256i at = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(grey)));
    const __m256 r = _mm256_i32gather_ps(factor, at, 4);
    const __m256i alpha = _mm256_i32gather_epi32(alpha_word, at, 4);
    const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pixels));
    const __m256i low = _mm256_set1_epi32(255);
    __m256i out = _mm256_slli_epi32(alpha, 24);
    for (int k = 0; k < 3; ++k) {
        const __m256 c = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(px, 8 * k), low));
        const __m256i v = _mm256_min_epi32(round_up_halves(_mm256_mul_ps(c, r)), low);
        out = _mm256_or_si256(out, _mm256_slli_epi32(v, 8 * k));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(pixels), out);
}

}  // namespace mirun::encode
