/*
 * Draws rows of layer pixels onto the canvas eight columns at a time, and premultiplies pixels in
 * the same width. The two row kernels look source texels up through a table of column numbers,
 * bring them to the canvas byte order, then either blend them by alpha or drop those that match a
 * colour key. Beside the pixels they keep a row of hit bytes, one per column, set to the given
 * index where a texel shows. Callers check for AVX2 first and carry on from the count a kernel
 * returns.
 */
#include "app/compose/row_kernels_avx2.hpp"

#include <immintrin.h>

#include <cstring>

#include "encode/codec/premultiply_avx2.hpp"

// Built with AVX2 enabled for this file only; nothing here runs unless the processor has it.
namespace mirun::app {
namespace {

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline void store64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

inline int32_t texel(const uint8_t* srow, int32_t x) {
    int32_t v;
    std::memcpy(&v, srow + size_t(x) * 4, 4);
    return v;
}

// Scalar loads: the gather instruction is slower than eight of them on the processors measured.
inline __m256i gather8(const uint8_t* srow, const int32_t* tx) {
    return _mm256_setr_epi32(texel(srow, tx[0]), texel(srow, tx[1]), texel(srow, tx[2]), texel(srow, tx[3]),
                             texel(srow, tx[4]), texel(srow, tx[5]), texel(srow, tx[6]), texel(srow, tx[7]));
}

// The texels of eight columns. Where they lie within eight texels of the first (a layer drawn at
// its size or larger), one load and a permutation; else one load each.
inline __m256i fetch8(const uint8_t* srow, const int32_t* tx, int32_t src_w) {
    const int32_t first = tx[0];
    // The unsigned compare also turns away runs that end before they start, and the second test
    // keeps the 32-byte load inside the row. Just the first and last columns are looked at, so
    // those between must lie within the same eight texels. Columns 10, 10, 11, 11, 12, 12, 13, 13
    // give the permutation 0, 0, 1, 1, 2, 2, 3, 3.
    if (static_cast<uint32_t>(tx[7] - first) < 8u && first + 8 <= src_w) {
        const __m256i at = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(tx)),
                                            _mm256_set1_epi32(first));
        return _mm256_permutevar8x32_epi32(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(srow + size_t(first) * 4)), at);
    }
    return gather8(srow, tx);
}

// R, G, B, A words to the canvas order B, G, R, A.
inline __m256i swap_rb(__m256i s) {
    // The shuffle works within each 128-bit half, so the order is given twice.
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15, 2, 1, 0, 3, 6, 5,
                                           4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
    return _mm256_shuffle_epi8(s, order);
}

// x / 255 truncated, exact for every x up to 255 * 255.
inline __m256i div255_epu16(__m256i x) {
    // Multiplying by 0x8081 and shifting by 16 + 7 bits stands for the division: 65025 gives
    // 32640, then 255, while 65024 gives 32639, then 254.
    return _mm256_srli_epi16(_mm256_mulhi_epu16(x, _mm256_set1_epi16(short(0x8081))), 7);
}

// (d * (255 - a) + s * a) / 255 per colour byte, pixels widened to 16 bits.
inline __m256i blend(__m256i s, __m256i d) {
    // Each pixel's alpha word is copied over its four words. The two weights add up to 255, so the
    // sum is at most 65025 and fits 16 bits: s = 200, d = 100, a = 51 gives (20400 + 10200) / 255
    // = 120.
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(s, 0xff), 0xff);
    const __m256i ia = _mm256_sub_epi16(_mm256_set1_epi16(255), a);
    return div255_epu16(_mm256_add_epi16(_mm256_mullo_epi16(d, ia), _mm256_mullo_epi16(s, a)));
}

// The eight lanes' masks (all ones or zero) as eight bytes, in lane order.
inline __m128i mask_bytes(__m256i m) {
    // Packing works per 128-bit half, which leaves lanes 0 to 3 in one half and 4 to 7 in the
    // other; the unpack puts the two groups side by side.
    const __m256i w = _mm256_packs_epi32(m, m);
    const __m256i b = _mm256_packs_epi16(w, w);
    return _mm_unpacklo_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
}

// The hit index where `m` is set, the mask's bytes left where not.
inline void select_hit(uint8_t* h, __m128i m, __m128i idx8) {
    const __m128i was = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(h));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(h), _mm_blendv_epi8(was, idx8, m));
}

}  // namespace

bool row_kernels_avx2_usable() {
    static const bool usable = __builtin_cpu_supports("avx2");
    return usable;
}

int alpha_row_avx2(const uint8_t* srow, int32_t src_w, const int32_t* tx, uint8_t* d, uint8_t* h, int n,
                   bool bgra, uint8_t hit_index) {
    const uint64_t idx8 = hit_index * 0x0101010101010101ull;
    const __m128i idx_bytes = _mm_set1_epi8(static_cast<char>(hit_index));
    const __m256i opaque = _mm256_set1_epi32(255), alpha_byte = _mm256_set1_epi32(int(0xff000000u));
    // Alpha has to exceed 25 to claim the hit byte: a texel of 26 takes its column, one of 25 is
    // blended in but leaves the hit to what lies below.
    const __m256i shown = _mm256_set1_epi32(25), zero = _mm256_setzero_si256();
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i s = fetch8(srow, tx + i, src_w);
        if (!bgra) s = swap_rb(s);
        const __m256i a = _mm256_srli_epi32(s, 24);
        uint8_t* dp = d + size_t(i) * 4;
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(a, opaque)) == -1) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), s);
            store64(h + i, idx8);
            continue;
        }
        const __m256i clear = _mm256_cmpeq_epi32(a, zero);
        // Eight clear texels leave both the pixels and the hit bytes as they were.
        if (_mm256_movemask_epi8(clear) == -1) continue;
        const __m256i dv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp));
        const __m256i lo = blend(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(dv, zero));
        const __m256i hi = blend(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(dv, zero));
        const __m256i out = _mm256_or_si256(_mm256_packus_epi16(lo, hi), alpha_byte);
        // Clear texels get the old pixel back whole, because `out` has had its alpha byte forced
        // to 255.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), _mm256_blendv_epi8(out, dv, clear));
        select_hit(h + i, mask_bytes(_mm256_cmpgt_epi32(a, shown)), idx_bytes);
    }
    return i;
}

template <int Mode>
int key_row_avx2(const uint8_t* srow, int32_t src_w, const int32_t* tx, uint8_t* d, uint8_t* h, int n,
                 bool bgra, int limit, uint8_t hit_index, const uint32_t* ground) {
    const __m256i under = _mm256_set1_epi32(ground ? static_cast<int>(*ground) : 0);
    const uint64_t idx8 = hit_index * 0x0101010101010101ull;
    const __m128i idx_bytes = _mm_set1_epi8(static_cast<char>(hit_index));
    const __m256i alpha_byte = _mm256_set1_epi32(int(0xff000000u)), lo = _mm256_set1_epi32(0xff);
    const __m256i lim = _mm256_set1_epi32(limit);
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256i s = fetch8(srow, tx + i, src_w);
        if (!bgra) s = swap_rb(s);
        // The source's own alpha plays no part here: a texel is either drawn opaque or keyed away.
        s = _mm256_or_si256(s, alpha_byte);
        uint8_t* dp = d + size_t(i) * 4;
        if constexpr (Mode < 1 || Mode > 3) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), s);
            store64(h + i, idx8);
        } else {
            const __m256i b = _mm256_and_si256(s, lo), g = _mm256_and_si256(_mm256_srli_epi32(s, 8), lo),
                          r = _mm256_and_si256(_mm256_srli_epi32(s, 16), lo);
            __m256i score;
            // The pure key colour scores 510 and any grey 0. With a limit of 150, green 200 with
            // red 40 and blue 60 scores 300 and is keyed.
            if constexpr (Mode == 1) score = _mm256_sub_epi32(_mm256_add_epi32(g, g), _mm256_add_epi32(r, b));
            else if constexpr (Mode == 2) score = _mm256_sub_epi32(_mm256_add_epi32(b, b), _mm256_add_epi32(r, g));
            else {
                // Magenta needs red and blue together, hence the smaller of them; doubling puts it
                // on the other keys' scale, up to 510. Pure red scores 0.
                const __m256i m = _mm256_sub_epi32(_mm256_min_epi32(r, b), g);
                score = _mm256_add_epi32(m, m);
            }
            // A score equal to the limit is kept.
            const __m256i keyed = _mm256_cmpgt_epi32(score, lim);
            const int km = _mm256_movemask_epi8(keyed);
            if (km == -1) {
                if (ground) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), under);
                continue;
            }
            if (km == 0) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), s);
                store64(h + i, idx8);
                continue;
            }
            const __m256i dv = ground ? under : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dp));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dp), _mm256_blendv_epi8(s, dv, keyed));
            // `keyed` marks the columns to leave alone, so it is inverted to pick those that take
            // the hit index.
            select_hit(h + i, _mm_xor_si128(mask_bytes(keyed), _mm_set1_epi32(-1)), idx_bytes);
        }
    }
    return i;
}

// The template's body is in this file alone, so other files can link just the modes named here; a
// further mode needs its own line.
template int key_row_avx2<0>(const uint8_t*, int32_t, const int32_t*, uint8_t*, uint8_t*, int, bool, int,
                             uint8_t, const uint32_t*);
template int key_row_avx2<1>(const uint8_t*, int32_t, const int32_t*, uint8_t*, uint8_t*, int, bool, int,
                             uint8_t, const uint32_t*);
template int key_row_avx2<2>(const uint8_t*, int32_t, const int32_t*, uint8_t*, uint8_t*, int, bool, int,
                             uint8_t, const uint32_t*);
template int key_row_avx2<3>(const uint8_t*, int32_t, const int32_t*, uint8_t*, uint8_t*, int, bool, int,
                             uint8_t, const uint32_t*);

// An opaque block is copied under either setting, but a clear one is zeroed only when alpha is
// kept. Each block is loaded whole before it is stored, so `dst` may be `src`.
size_t premultiply_avx2(const uint8_t* src, uint8_t* dst, size_t pixels, bool opaque) {
    const __m256i alpha_byte = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    const __m256i zero = _mm256_setzero_si256();
    size_t i = 0;
    for (; i + 8 <= pixels; i += 8) {
        const __m256i px = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i * 4));
        const __m256i alpha = _mm256_and_si256(px, alpha_byte);
        __m256i out;
        if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, alpha_byte)) == -1) {
            out = px;
        } else if (!opaque && _mm256_movemask_epi8(_mm256_cmpeq_epi32(alpha, zero)) == -1) {
            out = zero;
        } else {
            const __m256i colour = _mm256_andnot_si256(alpha_byte, encode::premultiply8_avx2(px));
            out = _mm256_or_si256(colour, opaque ? alpha_byte : alpha);
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i * 4), out);
    }
    return i;
}

}  // namespace mirun::app
