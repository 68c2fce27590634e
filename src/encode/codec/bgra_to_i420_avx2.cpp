#include "encode/codec/bgra_to_i420_avx2.hpp"

#include <immintrin.h>

#include "encode/codec/premultiply_avx2.hpp"

// Built with AVX2 enabled for this file only; nothing here runs unless the processor has it.
namespace mirun::encode {
namespace {

inline __m256i pair16(int lo, int hi) {
    return _mm256_set1_epi32(static_cast<int>((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo)));
}

struct Factors {
    __m256i b02, b1;
    explicit Factors(PlaneWeights w) : b02(pair16(w.b0, w.b2)), b1(pair16(w.b1, 0)) {}
};

// A pixel's bytes 0 and 2, and 1 and 3, as 16-bit halves of its 32 bits.
struct Split {
    __m256i b02, b13;
    explicit Split(__m256i px) {
        const __m256i mask = _mm256_set1_epi32(0x00ff00ff);
        b02 = _mm256_and_si256(px, mask);
        b13 = _mm256_and_si256(_mm256_srli_epi32(px, 8), mask);
    }
    __m256i weigh(const Factors& f) const {
        return _mm256_add_epi32(_mm256_madd_epi16(b02, f.b02), _mm256_madd_epi16(b13, f.b1));
    }
};

inline __m256i load8(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// The packs work within 128-bit lanes; each quad-word permutation puts the halves back in order.
inline __m256i in_order(__m256i v) { return _mm256_permute4x64_epi64(v, 0xD8); }

// Four vectors of eight 32-bit values, in order, as 32 saturated bytes.
inline __m256i bytes32(__m256i a, __m256i b, __m256i c, __m256i d) {
    const __m256i ab = in_order(_mm256_packs_epi32(a, b)), cd = in_order(_mm256_packs_epi32(c, d));
    return in_order(_mm256_packus_epi16(ab, cd));
}

// Two vectors of eight 32-bit values, in order, as 16 saturated bytes.
inline __m128i bytes16(__m256i a, __m256i b) {
    const __m256i ab = in_order(_mm256_packs_epi32(a, b));
    return _mm256_castsi256_si128(in_order(_mm256_packus_epi16(ab, ab)));
}

// Sums of adjacent columns of a (pairs 0-3) and b (pairs 4-7), in order.
inline __m256i pair_sums(__m256i a, __m256i b) { return in_order(_mm256_hadd_epi32(a, b)); }

}  // namespace

bool i420_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

uint32_t luma_row_avx2(const uint8_t* px, uint32_t width, uint8_t* y, PlaneWeights w, int round) {
    const Factors f(w);
    const __m256i r = _mm256_set1_epi32(round);
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i s[4];
        for (int k = 0; k < 4; ++k)
            s[k] = _mm256_srai_epi32(_mm256_add_epi32(Split(load8(px + (x + k * 8) * 4)).weigh(f), r), 15);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes32(s[0], s[1], s[2], s[3]));
    }
    return x;
}

uint32_t chroma_rows_avx2(const uint8_t* p0, const uint8_t* p1, uint32_t pairs, uint8_t* u, uint8_t* v,
                          PlaneWeights wu, PlaneWeights wv, int bias, int shift) {
    const Factors fu(wu), fv(wv);
    const __m256i b = _mm256_set1_epi32(bias);
    const __m128i sh = _mm_cvtsi32_si128(shift);
    uint32_t x = 0;
    for (; x + 16 <= pairs; x += 16) {
        __m256i cu[4], cv[4];
        for (int k = 0; k < 4; ++k) {
            const size_t at = (size_t{x} * 2 + k * 8) * 4;
            const Split top(load8(p0 + at)), bottom(load8(p1 + at));
            cu[k] = _mm256_add_epi32(top.weigh(fu), bottom.weigh(fu));
            cv[k] = _mm256_add_epi32(top.weigh(fv), bottom.weigh(fv));
        }
        const auto plane = [&](const __m256i* c) {
            const __m256i lo = _mm256_sra_epi32(_mm256_add_epi32(pair_sums(c[0], c[1]), b), sh);
            const __m256i hi = _mm256_sra_epi32(_mm256_add_epi32(pair_sums(c[2], c[3]), b), sh);
            return bytes16(lo, hi);
        };
        _mm_storeu_si128(reinterpret_cast<__m128i*>(u + x), plane(cu));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(v + x), plane(cv));
    }
    return x;
}

uint32_t premultiply_row_avx2(const uint8_t* src, uint32_t width, uint8_t* colour) {
    const __m256i alpha_byte = _mm256_set1_epi32(static_cast<int>(0xff000000u)), zero = _mm256_setzero_si256();
    uint32_t x = 0;
    for (; x + 8 <= width; x += 8) {
        const __m256i px = load8(src + x * 4);
        const __m256i alpha = _mm256_and_si256(px, alpha_byte);
        __m256i out;
        // Opaque and clear eights, most of an avatar's canvas, are themselves and black.
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, alpha_byte)) == -1) {
            out = px;
        } else if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, zero)) == -1) {
            out = alpha_byte;
        } else {
            out = _mm256_or_si256(premultiply8_avx2(px), alpha_byte);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(colour + x * 4), out);
    }
    return x;
}

uint32_t alpha_row_avx2(const uint8_t* px, uint32_t width, uint8_t* a) {
    uint32_t x = 0;
    for (; x + 32 <= width; x += 32) {
        __m256i s[4];
        for (int k = 0; k < 4; ++k) s[k] = _mm256_srli_epi32(load8(px + (x + k * 8) * 4), 24);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + x), bytes32(s[0], s[1], s[2], s[3]));
    }
    return x;
}

}  // namespace mirun::encode
