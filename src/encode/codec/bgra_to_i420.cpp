#include "encode/codec/bgra_to_i420.hpp"

#include <emmintrin.h>

#include <algorithm>

namespace mirun::encode {
namespace {

// BT.709 in 15-bit fixed point, so that every coefficient is a signed 16-bit factor; each row sums
// to 32768 (luma) or 0 (chroma).
constexpr int kYR = 6966, kYG = 23436, kYB = 2366;
constexpr int kUR = -3754, kUG = -12630, kUB = 16384;
constexpr int kVR = 16384, kVG = -14882, kVB = -1502;
constexpr int kLumaRound = 1 << 14;
// Chroma: four pixels' sums, so two more bits; 128 is the zero of Cb and Cr.
constexpr int kChromaShift = 17;
constexpr int kChromaBias = (128 << kChromaShift) + (1 << (kChromaShift - 1));


inline uint8_t clamp_byte(int v) { return static_cast<uint8_t>(std::clamp(v, 0, 255)); }

// Per-pixel weighted sums of one plane for 4 pixels: byte 0 and 2 weighted by (w0, w2), byte 1 by w1.
inline __m128i weigh4(__m128i px, __m128i w02, __m128i w1) {
    const __m128i mask = _mm_set1_epi32(0x00ff00ff);
    const __m128i b02 = _mm_and_si128(px, mask);                     // bytes 0 and 2 as 16-bit
    const __m128i b13 = _mm_and_si128(_mm_srli_epi32(px, 8), mask);  // bytes 1 and 3
    return _mm_add_epi32(_mm_madd_epi16(b02, w02), _mm_madd_epi16(b13, w1));
}

inline __m128i pair16(int lo, int hi) { return _mm_set1_epi32(static_cast<int>((uint32_t(uint16_t(hi)) << 16) | uint16_t(lo))); }

struct Weights {
    int r0, r2;  // the factors of bytes 0 and 2 (blue and red in either order)
    int g;
};

inline Weights weights(bool bgra, int r, int g, int b) { return bgra ? Weights{b, r, g} : Weights{r, b, g}; }

inline int weigh1(const uint8_t* p, const Weights& w) { return w.r0 * p[0] + w.g * p[1] + w.r2 * p[2]; }

void luma_row(const uint8_t* p, uint32_t width, uint8_t* y, const Weights& w) {
    uint32_t x = 0;
    const __m128i w02 = pair16(w.r0, w.r2), w1 = pair16(w.g, 0), round = _mm_set1_epi32(kLumaRound);
    for (; x + 16 <= width; x += 16) {
        __m128i s[4];
        for (int k = 0; k < 4; ++k) {
            const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (x + k * 4) * 4));
            s[k] = _mm_srai_epi32(_mm_add_epi32(weigh4(px, w02, w1), round), 15);
        }
        const __m128i lo = _mm_packs_epi32(s[0], s[1]), hi = _mm_packs_epi32(s[2], s[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(lo, hi));
    }
    for (; x < width; ++x) y[x] = clamp_byte((weigh1(p + x * 4, w) + kLumaRound) >> 15);
}

// One chroma plane of `pairs` full 2 x 2 blocks of rows p0 and p1.
void chroma_row(const uint8_t* p0, const uint8_t* p1, uint32_t pairs, uint8_t* out, const Weights& w) {
    uint32_t x = 0;
    const __m128i w02 = pair16(w.r0, w.r2), w1 = pair16(w.g, 0), bias = _mm_set1_epi32(kChromaBias);
    for (; x + 8 <= pairs; x += 8) {
        __m128i s[4];
        for (int k = 0; k < 4; ++k) {
            const size_t at = (size_t{x} * 2 + k * 4) * 4;
            const __m128i a = weigh4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p0 + at)), w02, w1);
            const __m128i b = weigh4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p1 + at)), w02, w1);
            const __m128i col = _mm_add_epi32(a, b);                         // two rows, 4 columns
            const __m128i pair = _mm_add_epi32(col, _mm_srli_epi64(col, 32));  // lanes 0 and 2: column pairs
            s[k] = _mm_srai_epi32(_mm_add_epi32(pair, bias), kChromaShift);
        }
        // Lanes 0 and 2 of each hold a block: gather them, then narrow to bytes.
        const __m128i ab = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(s[0]), _mm_castsi128_ps(s[1]), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i cd = _mm_castps_si128(
            _mm_shuffle_ps(_mm_castsi128_ps(s[2]), _mm_castsi128_ps(s[3]), _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i words = _mm_packs_epi32(ab, cd);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(words, words));
    }
    for (; x < pairs; ++x) {
        const uint8_t* a = p0 + size_t{x} * 8;
        const uint8_t* b = p1 + size_t{x} * 8;
        out[x] = clamp_byte((weigh1(a, w) + weigh1(a + 4, w) + weigh1(b, w) + weigh1(b + 4, w) + kChromaBias) >>
                            kChromaShift);
    }
}

}  // namespace

void bgra_to_i420(const uint8_t* src, size_t src_stride, bool bgra, uint32_t width, uint32_t height,
                  const I420Planes& out) {
    const Weights wy = weights(bgra, kYR, kYG, kYB), wu = weights(bgra, kUR, kUG, kUB),
                  wv = weights(bgra, kVR, kVG, kVB);
    const uint32_t pairs = width / 2;
    for (uint32_t y = 0; y < height; y += 2) {
        const uint8_t* p0 = src + src_stride * y;
        const uint8_t* p1 = y + 1 < height ? p0 + src_stride : p0;  // an odd last row stands for its pair
        luma_row(p0, width, out.y + static_cast<ptrdiff_t>(out.y_stride) * y, wy);
        if (y + 1 < height) luma_row(p1, width, out.y + static_cast<ptrdiff_t>(out.y_stride) * (y + 1), wy);
        uint8_t* u = out.u + static_cast<ptrdiff_t>(out.u_stride) * (y / 2);
        uint8_t* v = out.v + static_cast<ptrdiff_t>(out.v_stride) * (y / 2);
        chroma_row(p0, p1, pairs, u, wu);
        chroma_row(p0, p1, pairs, v, wv);
        if (width % 2) {
            // An odd last column stands for its pair.
            const uint8_t* a = p0 + size_t{pairs} * 8;
            const uint8_t* b = p1 + size_t{pairs} * 8;
            u[pairs] = clamp_byte((2 * (weigh1(a, wu) + weigh1(b, wu)) + kChromaBias) >> kChromaShift);
            v[pairs] = clamp_byte((2 * (weigh1(a, wv) + weigh1(b, wv)) + kChromaBias) >> kChromaShift);
        }
    }
}

}  // namespace mirun::encode
