#include "encode/codec/bgra_to_i420.hpp"

#include "encode/codec/bgra_to_i420_avx2.hpp"
#include "encode/codec/still_blocks.hpp"

#include <emmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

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

#if defined(MIRUN_AVX2_KERNELS)
inline bool avx2() { return i420_avx2_usable(); }
#else
inline bool avx2() { return false; }
#endif

// Four pixels' colour times their alpha, round(c * a / 255) as (t + (t >> 8)) >> 8 with
// t = c * a + 128, alpha 255: the colour over black, as the packed frame's upper half holds it.
inline __m128i premultiply4(__m128i px) {
    const __m128i zero = _mm_setzero_si128(), bias = _mm_set1_epi16(128);
    const __m128i alpha_byte = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i lo = _mm_unpacklo_epi8(px, zero), hi = _mm_unpackhi_epi8(px, zero);
    const __m128i alo = _mm_shufflehi_epi16(_mm_shufflelo_epi16(lo, 0xff), 0xff);
    const __m128i ahi = _mm_shufflehi_epi16(_mm_shufflelo_epi16(hi, 0xff), 0xff);
    __m128i tlo = _mm_add_epi16(_mm_mullo_epi16(lo, alo), bias);
    __m128i thi = _mm_add_epi16(_mm_mullo_epi16(hi, ahi), bias);
    tlo = _mm_srli_epi16(_mm_add_epi16(tlo, _mm_srli_epi16(tlo, 8)), 8);
    thi = _mm_srli_epi16(_mm_add_epi16(thi, _mm_srli_epi16(thi, 8)), 8);
    return _mm_or_si128(_mm_packus_epi16(tlo, thi), alpha_byte);
}

inline uint8_t premul(uint32_t c, uint32_t a) { return static_cast<uint8_t>((c * a + 127) / 255); }

// The colour row of the packed frame: premultiplied, alpha 255.
void premultiply_row(const uint8_t* src, uint32_t width, uint8_t* colour) {
    uint32_t x = avx2() ? premultiply_row_avx2(src, width, colour) : 0;
    const __m128i alpha_byte = _mm_set1_epi32(static_cast<int>(0xff000000u)), zero = _mm_setzero_si128();
    for (; x + 4 <= width; x += 4) {
        const __m128i px = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4));
        const __m128i alpha = _mm_and_si128(px, alpha_byte);
        // Opaque and clear fours, most of an avatar's canvas, are themselves and black.
        __m128i out;
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, alpha_byte)) == 0xffff) out = px;
        else if (_mm_movemask_epi8(_mm_cmpeq_epi32(alpha, zero)) == 0xffff) out = alpha_byte;
        else out = premultiply4(px);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(colour + x * 4), out);
    }
    for (; x < width; ++x) {
        const uint8_t* p = src + x * 4;
        for (int k = 0; k < 3; ++k) colour[x * 4 + k] = premul(p[k], p[3]);
        colour[x * 4 + 3] = 255;
    }
}

// The alpha of a row of pixels, one byte each: the luma of the grey that packing makes of it.
void alpha_row(const uint8_t* p, uint32_t width, uint8_t* y) {
    uint32_t x = avx2() ? alpha_row_avx2(p, width, y) : 0;
    for (; x + 16 <= width; x += 16) {
        __m128i a[4];
        for (int k = 0; k < 4; ++k)
            a[k] = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + (x + k * 4) * 4)), 24);
        const __m128i lo = _mm_packs_epi32(a[0], a[1]), hi = _mm_packs_epi32(a[2], a[3]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(y + x), _mm_packus_epi16(lo, hi));
    }
    for (; x < width; ++x) y[x] = p[x * 4 + 3];
}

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
    uint32_t x = avx2() ? luma_row_avx2(p, width, y, {w.r0, w.r2, w.g}, kLumaRound) : 0;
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

// One chroma plane of `pairs` full 2 x 2 blocks of rows p0 and p1, from block `x`.
void chroma_row(const uint8_t* p0, const uint8_t* p1, uint32_t x, uint32_t pairs, uint8_t* out, const Weights& w) {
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

// Rows made in the cache and then stored over their plane's rows, compared on the way: the
// blocks whose bytes change are marked, and stretches that stay the same are not written, so
// a still picture's planes are only read.
class Watch {
public:
    Watch(uint8_t* changed, uint32_t width) : changed_(changed), width_(width), cols_((width + 15) / 16) {
        if (changed_) rows_.resize(size_t{width} * 4);
    }
    // Where to make a row: slot k of the cache, or the plane's row itself when nothing is watched.
    uint8_t* place(int slot, uint8_t* row) { return changed_ ? rows_.data() + size_t{width_} * slot : row; }
    // Slot k's `bytes` over `row`, a row of luma (16 bytes a block) or chroma (8) in block row
    // `block_row`.
    void store(int slot, uint8_t* row, uint32_t bytes, uint32_t block, uint32_t block_row) {
        if (!changed_) return;
        const uint8_t* fresh = rows_.data() + size_t{width_} * slot;
        uint8_t* marks = changed_ + size_t{block_row} * cols_;
        uint32_t x = 0;
        for (; x + 16 <= bytes; x += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fresh + x));
            const auto same = static_cast<unsigned>(
                _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + x)))));
            if (same == 0xffff) continue;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(row + x), v);
            if (block == 16) {
                marks[x / 16] = 1;
            } else {
                marks[x / 8] |= (same & 0xff) != 0xff;
                marks[x / 8 + 1] |= (same >> 8) != 0xff;
            }
        }
        for (; x < bytes; ++x)
            if (row[x] != fresh[x]) {
                row[x] = fresh[x];
                marks[x / block] = 1;
            }
    }

private:
    uint8_t* changed_;
    uint32_t width_, cols_;
    std::vector<uint8_t> rows_;
};

uint8_t* plane_row(uint8_t* plane, int stride, uint32_t row) { return plane + static_cast<ptrdiff_t>(stride) * row; }

// Rows `first` to `first + height` of the picture, from `src` (its first row) into `out` (the
// picture's planes).
void convert_rows(const uint8_t* src, size_t src_stride, bool bgra, uint32_t width, uint32_t height,
                  const I420Planes& out, uint32_t first, Watch& watch) {
    const Weights wy = weights(bgra, kYR, kYG, kYB), wu = weights(bgra, kUR, kUG, kUB),
                  wv = weights(bgra, kVR, kVG, kVB);
    const uint32_t pairs = width / 2, chroma_w = (width + 1) / 2;
    for (uint32_t y = 0; y < height; y += 2) {
        const uint32_t at = first + y, block_row = at / 16;
        const bool both = y + 1 < height;
        const uint8_t* p0 = src + src_stride * y;
        const uint8_t* p1 = both ? p0 + src_stride : p0;  // an odd last row stands for its pair
        uint8_t* y0 = plane_row(out.y, out.y_stride, at);
        uint8_t* y1 = both ? plane_row(out.y, out.y_stride, at + 1) : nullptr;
        uint8_t* u_row = plane_row(out.u, out.u_stride, at / 2);
        uint8_t* v_row = plane_row(out.v, out.v_stride, at / 2);
        luma_row(p0, width, watch.place(0, y0), wy);
        if (both) luma_row(p1, width, watch.place(1, y1), wy);
        uint8_t* u = watch.place(2, u_row);
        uint8_t* v = watch.place(3, v_row);
        const uint32_t done = avx2() ? chroma_rows_avx2(p0, p1, pairs, u, v, {wu.r0, wu.r2, wu.g},
                                                        {wv.r0, wv.r2, wv.g}, kChromaBias, kChromaShift)
                                     : 0;
        chroma_row(p0, p1, done, pairs, u, wu);
        chroma_row(p0, p1, done, pairs, v, wv);
        if (width % 2) {
            // An odd last column stands for its pair.
            const uint8_t* a = p0 + size_t{pairs} * 8;
            const uint8_t* b = p1 + size_t{pairs} * 8;
            u[pairs] = clamp_byte((2 * (weigh1(a, wu) + weigh1(b, wu)) + kChromaBias) >> kChromaShift);
            v[pairs] = clamp_byte((2 * (weigh1(a, wv) + weigh1(b, wv)) + kChromaBias) >> kChromaShift);
        }
        watch.store(0, y0, width, 16, block_row);
        if (both) watch.store(1, y1, width, 16, block_row);
        watch.store(2, u_row, chroma_w, 8, block_row);
        watch.store(3, v_row, chroma_w, 8, block_row);
    }
}

}  // namespace

void bgra_to_i420(const uint8_t* src, size_t src_stride, bool bgra, uint32_t width, uint32_t height,
                  const I420Planes& out, uint8_t* changed, SourceRows* source) {
    Watch watch(changed, width);
    if (!changed || !source) return convert_rows(src, src_stride, bgra, width, height, out, 0, watch);
    source->begin(size_t{width} * 4, height);
    for (uint32_t y = 0; y < height; y += 2) {
        const uint32_t n = std::min(2u, height - y);
        const uint8_t* rows = src + src_stride * y;
        if (!source->repeated(rows, src_stride, y, n))
            convert_rows(rows, src_stride, bgra, width, n, out, y, watch);
    }
    source->end();
}

void packed_to_i420(const uint8_t* src, size_t src_stride, bool bgra, uint32_t width, uint32_t height,
                    const I420Planes& out, uint8_t* changed, SourceRows* source) {
    if (!changed) source = nullptr;
    const bool again = source && source->begin(size_t{width} * 4, height);
    // Each pair of rows is premultiplied into two rows that stay in the cache and converted from
    // there, so the canvas is read once.
    std::vector<uint8_t> pair(size_t{width} * 8);
    Watch watch(changed, width);
    // Grey has the luma of its level and no chroma: the rows below are the alpha bytes themselves,
    // taken while the canvas rows are in the cache, and a flat 128.
    for (uint32_t y = 0; y < height; y += 2) {
        if (source && source->repeated(src + src_stride * y, src_stride, y, 2)) continue;
        premultiply_row(src + src_stride * y, width, pair.data());
        premultiply_row(src + src_stride * (y + 1), width, pair.data() + size_t{width} * 4);
        convert_rows(pair.data(), size_t{width} * 4, bgra, width, 2, out, y, watch);
        for (uint32_t k = 0; k < 2; ++k) {
            uint8_t* grey = plane_row(out.y, out.y_stride, height + y + k);
            alpha_row(src + src_stride * (y + k), width, watch.place(static_cast<int>(k), grey));
            watch.store(static_cast<int>(k), grey, width, 16, (height + y + k) / 16);
        }
    }
    if (source) source->end();
    // The grey half's chroma is the same flat 128 every time.
    if (again) return;
    const uint32_t chroma_w = (width + 1) / 2;
    for (uint32_t y = height / 2; y < height; ++y)
        for (auto [plane, stride] : {std::pair{out.u, out.u_stride}, std::pair{out.v, out.v_stride}}) {
            uint8_t* row = plane_row(plane, stride, y);
            std::memset(watch.place(2, row), 128, chroma_w);
            watch.store(2, row, chroma_w, 8, y / 8);
        }
}

void pack_alpha_row(const uint8_t* src, uint32_t width, uint8_t* colour, uint8_t* grey) {
    premultiply_row(src, width, colour);
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    uint32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        const __m128i a = _mm_srli_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + x * 4)), 24);
        const __m128i g = _mm_or_si128(_mm_or_si128(a, _mm_slli_epi32(a, 8)), _mm_slli_epi32(a, 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(grey + x * 4), _mm_or_si128(g, opaque));
    }
    for (; x < width; ++x) {
        for (int k = 0; k < 3; ++k) grey[x * 4 + k] = src[x * 4 + 3];
        grey[x * 4 + 3] = 255;
    }
}

}  // namespace mirun::encode
