#include "app/compose/draw.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/layers/color.hpp"
#include "app/compose/alpha_pack.hpp"
#include "app/compose/band_pool.hpp"
#include "app/compose/drawn_spans.hpp"
#include "app/namecard/layer_cards.hpp"
#include "app/compose/key_color.hpp"
#include "app/compose/row_kernels_avx2.hpp"

namespace mirun::app {
namespace {

constexpr float kRatio169 = 16.0f / 9.0f;

inline float clampf(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// Per-column and per-row sampling of one layer: the texel index and the coordinates that the
// mask and background tests need. Everything the shading rule does is separable by axis except
// the mask shapes, which test (u, v) per pixel.
struct Axis {
    std::vector<int32_t> texel;  // source index, -1: outside the quad
    std::vector<float> u;        // quad coordinate (luv after the contain fit)
};

struct LayerGeometry {
    float left = 0, top = 0, fw = 0, fh = 0;  // the (fitted) pixel frame
    float asp = 1;                            // frame aspect, before the contain fit
    float sa = 1;                             // source window aspect
    float ox = 0, oy = 0, ww = 0, wh = 0;     // source window in source pixels
    // Shaped layers
    float x0 = 0, y0 = 0, sw = 1, sh = 1, br = 0, sub = 0;
    float cm = 0;  // corner mask of unshaped layers
};

std::optional<LayerGeometry> geometry(const LayerState& l, const PictureView& f, uint32_t W, uint32_t H) {
    LayerGeometry g;
    g.left = l.rect.x * W;
    g.top = l.rect.y * H - l.bounce_offset;
    g.fw = l.rect.w * W;
    g.fh = l.rect.h * H;
    if (!(g.fw >= 1) || !(g.fh >= 1)) return std::nullopt;
    float tt = clampf(l.trim[0], 0, 0.45f), tb = clampf(l.trim[1], 0, 0.45f);
    float tl = clampf(l.trim[2], 0, 0.45f), tr = clampf(l.trim[3], 0, 0.45f);
    float sx = f.width / std::max(l.src_rect[2], 0.0001f);
    float sy = f.height / std::max(l.src_rect[3], 0.0001f);
    g.ox = (tl - l.src_rect[0]) * sx;
    g.oy = (tt - l.src_rect[1]) * sy;
    g.ww = (1 - tl - tr) * sx;
    g.wh = (1 - tt - tb) * sy;
    if (!(g.ww >= 1) || !(g.wh >= 1)) return std::nullopt;
    g.sa = g.ww / g.wh;
    g.asp = g.fw / g.fh;
    if (l.mask == MaskShape::none) {
        if (g.asp > g.sa) {
            float nw = g.fh * g.sa;
            g.left += (g.fw - nw) / 2;
            g.fw = nw;
        } else if (g.asp < g.sa) {
            float nh = g.fw / g.sa;
            g.top += (g.fh - nh) / 2;
            g.fh = nh;
        }
        g.cm = clampf(l.corner_mask, 0, 0.45f);
        return g;
    }
    float cmask = 0;
    if (l.mask == MaskShape::square || l.mask == MaskShape::rect169) {
        g.br = clampf(l.border_radius / std::max(g.fh, 1.0f), 0, 0.45f);
        cmask = clampf(l.corner_mask, 0, 0.45f);
    }
    if (l.mask == MaskShape::rect169) g.sub = kRatio169;
    if (g.sub > 0) {
        if (g.asp >= g.sub) {
            g.sw = g.sub / g.asp;
            g.x0 = (1 - g.sw) / 2;
        } else {
            g.sh = g.asp / g.sub;
            g.y0 = (1 - g.sh) / 2;
        }
    }
    if (g.br <= 0 && cmask > 0) g.br = cmask * g.sh;
    return g;
}

// One axis: pixel p (from p0) -> quad coordinate and texel. `shaped_lo`, `shaped_len` are the
// clip area along this axis (sub-rectangle) for the cover fit; `scale` the cover-fit factor.
void build_axis(Axis& a, int p0, int p1, float start, float len, bool shaped, float lo, float span, float cover,
                float zoom, float pan, float origin, float size, uint32_t texels) {
    a.texel.resize(p1 - p0);
    a.u.resize(p1 - p0);
    for (int p = p0; p < p1; ++p) {
        float u = (p + 0.5f - start) / len;
        a.u[p - p0] = u;
        if (u < 0 || u > 1) {
            a.texel[p - p0] = -1;
            continue;
        }
        float s = shaped ? (u - lo) / span : u;
        s = (s - 0.5f) * cover + 0.5f;
        s = clampf((s - 0.5f) / zoom + 0.5f + pan, 0, 1);
        float t = origin + s * size;
        int32_t ti = t <= 0 ? 0 : static_cast<int32_t>(t);
        a.texel[p - p0] = std::min<int32_t>(ti, static_cast<int32_t>(texels) - 1);
    }
}

struct Bgr {
    int b, g, r;
};

Bgr bg_at(const LayerState& l, float qx, float qy) {
    float t = 0;
    switch (l.grad_dir) {
        case 1: t = qy; break;
        case 2: t = qx; break;
        case 3: t = (qx + qy) / 2; break;
        case 4: t = (1 - qx + qy) / 2; break;
        default: return {l.bg_rgba[2], l.bg_rgba[1], l.bg_rgba[0]};
    }
    t = clampf(t, 0, 1);
    auto mix = [&](int i) {
        return static_cast<int>(clampf(l.bg_rgba[i] + (l.bg_rgba2[i] - l.bg_rgba[i]) * t, 0, 255));
    };
    return {mix(2), mix(1), mix(0)};
}

static_assert(std::endian::native == std::endian::little, "texels are read as little-endian words");

// Source texels as read: the byte order of the frame folded into R, G, B, A once.
struct Texel {
    uint32_t r, g, b, a;
};

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

inline Texel unpack(uint32_t v, bool bgra) {
    uint32_t lo = v & 255, hi = (v >> 16) & 255;
    return bgra ? Texel{hi, (v >> 8) & 255, lo, v >> 24} : Texel{lo, (v >> 8) & 255, hi, v >> 24};
}

// The texel as an opaque canvas pixel (B, G, R, 255).
inline uint32_t opaque_bgra(uint32_t v, bool bgra) {
    if (!bgra) v = (v & 0x0000ff00u) | ((v & 255) << 16) | ((v >> 16) & 255);
    return v | 0xff000000u;
}

inline uint32_t pack_bgra(uint32_t b, uint32_t g, uint32_t r) { return b | (g << 8) | (r << 16) | 0xff000000u; }

// A colour with alpha A (1..255) laid straight over the straight pixel at d, for a canvas that keeps
// alpha: the GPU blend's premultiplied result, divided back by its alpha and rounded.
inline void keep_alpha_over(uint8_t* d, uint32_t b, uint32_t g, uint32_t r, uint32_t A) {
    const uint32_t da = d[3];
    if (A == 255 || da == 0) {
        store32(d, b | (g << 8) | (r << 16) | (A << 24));
        return;
    }
    const uint32_t wd = da * (255 - A);  // the weight of the pixel below, times 255
    const uint32_t den = A * 255 + wd;   // the alpha out, times 255
    auto mix = [&](uint32_t s, uint32_t c) { return (s * A * 255 + c * wd + den / 2) / den; };
    store32(d, mix(b, d[0]) | (mix(g, d[1]) << 8) | (mix(r, d[2]) << 16) | (((den + 127) / 255) << 24));
}

// Everything the inner loops read, copied out of the layer so that stores into the canvas
// (byte pointers may alias anything) do not force reloads per pixel.
struct Scan {
    uint8_t* canvas;
    uint8_t* hit;
    uint32_t width;
    const uint8_t* src;
    size_t src_stride;
    int c0, c1, r0, r1;
    const int32_t* tx;
    const float* u;
    const int32_t* ty;
    const float* v;
    size_t alpha_plane;  // a packed picture's offset from colour to grey; 0 plain
};

struct PixelSetup {
    bool bgra, alpha, has_bg, dim, keep_alpha;
    float brightness;
    int key_mode;
    int kr, kg, kb;
    float threshold;
    uint8_t hit_index;
};

struct NoMask {
    bool outside(float, float) const { return false; }
};

struct ShapeMask {
    MaskShape shape;
    bool shaped;
    float sa, asp, cm, br, x0, y0, sw, sh;
    bool outside(float u, float v) const {
        if (!shaped) return squircle_sdf((u - 0.5f) * sa, v - 0.5f, sa * 0.5f - cm, 0.5f - cm, cm) > 0;
        if (shape == MaskShape::circle) {
            float dx = u - 0.5f, dy = v - 0.5f;
            if (asp >= 1) dx *= asp;
            else dy /= asp;
            return std::sqrt(dx * dx + dy * dy) > 0.5f;
        }
        if (br > 0) return squircle_sdf((u - 0.5f) * asp, v - 0.5f, sw * asp * 0.5f - br, sh * 0.5f - br, br) > 0;
        return u < x0 || u > x0 + sw || v < y0 || v > y0 + sh;
    }
};

// Visits every canvas pixel of the layer that has a texel and passes the mask.
template <class Mask, class Shade>
void scan(const Scan& sc, const Mask& mask, const Shade& shade) {
    const int c0 = sc.c0, c1 = sc.c1;
    const int32_t* tx_of = sc.tx;
    const float* u_of = sc.u;
    const size_t plane = sc.alpha_plane;
    const AlphaUnpackTables& tab = alpha_unpack_tables();
    for (int row = sc.r0; row < sc.r1; ++row) {
        const int ty = sc.ty[row - sc.r0];
        if (ty < 0) continue;
        const float v = sc.v[row - sc.r0];
        const uint8_t* srow = sc.src + size_t(ty) * sc.src_stride;
        uint8_t* drow = sc.canvas + size_t(row) * sc.width * 4;
        uint8_t* hrow = sc.hit + size_t(row) * sc.width;
        for (int col = c0; col < c1; ++col) {
            const int tx = tx_of[col - c0];
            if (tx < 0) continue;
            const float u = u_of[col - c0];
            if (mask.outside(u, v)) continue;
            const uint8_t* sp = srow + size_t(tx) * 4;
            const uint32_t sv = plane ? unpack_alpha_texel(tab, load32(sp), sp[plane + 1]) : load32(sp);
            shade(sv, drow + size_t(col) * 4, hrow + col, u, v);
        }
    }
}

// Alpha over the canvas with no background or dimming: the truncated blend of the exact weights.
struct AlphaOver {
    bool bgra;
    bool keep_alpha;
    uint8_t hit_index;
    void operator()(uint32_t sv, uint8_t* d, uint8_t* h, float, float) const {
        const uint32_t A = sv >> 24;
        if (A == 0) return;
        if (A == 255) {
            store32(d, opaque_bgra(sv, bgra));
        } else if (keep_alpha) {
            const Texel s = unpack(sv, bgra);
            keep_alpha_over(d, s.b, s.g, s.r, A);
        } else {
            const Texel s = unpack(sv, bgra);
            const uint32_t ia = 255 - A;
            store32(d, pack_bgra((d[0] * ia + s.b * A) / 255, (d[1] * ia + s.g * A) / 255,
                                 (d[2] * ia + s.r * A) / 255));
        }
        if (A > 25) *h = hit_index;
    }
};

// Integer form of `threshold * 255 < score` for the integer scores of the automatic keys.
int key_floor(float threshold) {
    const float t255 = threshold * 255.0f;
    if (std::isnan(t255)) return INT32_MAX;  // nothing compares above NaN
    return static_cast<int>(std::floor(clampf(t255, -4096.0f, 4096.0f)));
}

// ---- Row kernels of the common layers: no background, no dimming, an automatic key or none ----
// Each takes one row's run of columns that all have a texel and pass the mask, with the texel
// column of each precomputed, and gives exactly the results of the scalar rules above.

inline void alpha_px(uint32_t sv, uint8_t* d, uint8_t* h, bool bgra, bool keep_alpha, uint8_t hit_index) {
    AlphaOver{bgra, keep_alpha, hit_index}(sv, d, h, 0, 0);
}

template <int Mode>
inline bool keyed_px(uint32_t sv, bool bgra, int limit) {
    if constexpr (Mode < 1 || Mode > 3) {
        return false;
    } else {
        const Texel s = unpack(sv, bgra);
        const int r = s.r, g = s.g, b = s.b;
        if constexpr (Mode == 1) return 2 * g - r - b > limit;
        if constexpr (Mode == 2) return 2 * b - r - g > limit;
        return 2 * (std::min(r, b) - g) > limit;
    }
}

#if defined(__SSE2__)
inline __m128i gather4(const uint8_t* srow, const int32_t* tx) {
    return _mm_setr_epi32(int(load32(srow + size_t(tx[0]) * 4)), int(load32(srow + size_t(tx[1]) * 4)),
                          int(load32(srow + size_t(tx[2]) * 4)), int(load32(srow + size_t(tx[3]) * 4)));
}

// R, G, B, A words to the canvas order B, G, R, A.
inline __m128i swap_rb(__m128i s) {
    const __m128i ga = _mm_set1_epi32(int(0xff00ff00u)), lo = _mm_set1_epi32(0xff);
    return _mm_or_si128(_mm_and_si128(s, ga), _mm_or_si128(_mm_and_si128(_mm_srli_epi32(s, 16), lo),
                                                            _mm_slli_epi32(_mm_and_si128(s, lo), 16)));
}

// x / 255 truncated, exact for every x up to 255 * 255.
inline __m128i div255_epu16(__m128i x) { return _mm_srli_epi16(_mm_mulhi_epu16(x, _mm_set1_epi16(short(0x8081))), 7); }

// (d * (255 - a) + s * a) / 255 per colour byte of two pixels widened to 16 bits.
inline __m128i blend2(__m128i s, __m128i d) {
    const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(s, 0xff), 0xff);
    const __m128i ia = _mm_sub_epi16(_mm_set1_epi16(255), a);
    return div255_epu16(_mm_add_epi16(_mm_mullo_epi16(d, ia), _mm_mullo_epi16(s, a)));
}

// The four low lanes' masks (all ones or zero) as four bytes.
inline uint32_t mask_bytes(__m128i m) {
    const __m128i w = _mm_packs_epi32(m, m);
    return uint32_t(_mm_cvtsi128_si32(_mm_packs_epi16(w, w)));
}

inline void select_hit(uint8_t* h, uint32_t m, uint32_t idx4) {
    store32(h, (load32(h) & ~m) | (idx4 & m));
}
#endif

void alpha_row(const uint8_t* srow, int32_t src_w, const int32_t* tx, uint8_t* d, uint8_t* h, int n, bool bgra,
               bool keep_alpha, uint8_t hit_index) {
    int i = 0;
#if defined(MIRUN_AVX2_KERNELS)
    // The eight-pixel form gives opaque results only; a canvas that keeps alpha takes the rows below.
    if (!keep_alpha && row_kernels_avx2_usable()) i = alpha_row_avx2(srow, src_w, tx, d, h, n, bgra, hit_index);
#endif
#if defined(__SSE2__)
    const uint32_t idx4 = hit_index * 0x01010101u;
    const __m128i opaque = _mm_set1_epi32(255), alpha_byte = _mm_set1_epi32(int(0xff000000u));
    const __m128i shown = _mm_set1_epi32(25), zero = _mm_setzero_si128();
    for (; i + 4 <= n; i += 4) {
        __m128i s = gather4(srow, tx + i);
        if (!bgra) s = swap_rb(s);
        const __m128i a = _mm_srli_epi32(s, 24);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(a, opaque)) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + size_t(i) * 4), s);
            store32(h + i, idx4);
            continue;
        }
        const __m128i clear = _mm_cmpeq_epi32(a, zero);
        if (_mm_movemask_epi8(clear) == 0xffff) continue;
        uint8_t* dp = d + size_t(i) * 4;
        const __m128i dv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp));
        if (keep_alpha) {
            // Over clear pixels (a send frame's ground) the texels stay as they are where they show.
            if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_srli_epi32(dv, 24), zero)) == 0xffff) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dp),
                                 _mm_or_si128(_mm_and_si128(clear, dv), _mm_andnot_si128(clear, s)));
                select_hit(h + i, mask_bytes(_mm_cmpgt_epi32(a, shown)), idx4);
                continue;
            }
            for (int k = i; k < i + 4; ++k)
                alpha_px(load32(srow + size_t(tx[k]) * 4), d + size_t(k) * 4, h + k, bgra, true, hit_index);
            continue;
        }
        const __m128i lo = blend2(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(dv, zero));
        const __m128i hi = blend2(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(dv, zero));
        const __m128i out = _mm_or_si128(_mm_packus_epi16(lo, hi), alpha_byte);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dp),
                         _mm_or_si128(_mm_and_si128(clear, dv), _mm_andnot_si128(clear, out)));
        select_hit(h + i, mask_bytes(_mm_cmpgt_epi32(a, shown)), idx4);
    }
#endif
    for (; i < n; ++i)
        alpha_px(load32(srow + size_t(tx[i]) * 4), d + size_t(i) * 4, h + i, bgra, keep_alpha, hit_index);
}

template <int Mode>
void key_row(const uint8_t* srow, int32_t src_w, const int32_t* tx, uint8_t* d, uint8_t* h, int n, bool bgra,
             int limit, uint8_t hit_index, const uint32_t* ground) {
    int i = 0;
#if defined(MIRUN_AVX2_KERNELS)
    if (row_kernels_avx2_usable())
        i = key_row_avx2<Mode>(srow, src_w, tx, d, h, n, bgra, limit, hit_index, ground);
#endif
#if defined(__SSE2__)
    const uint32_t idx4 = hit_index * 0x01010101u;
    const __m128i alpha_byte = _mm_set1_epi32(int(0xff000000u)), lo = _mm_set1_epi32(0xff);
    const __m128i lim = _mm_set1_epi32(limit);
    const __m128i under = _mm_set1_epi32(ground ? static_cast<int>(*ground) : 0);
    for (; i + 4 <= n; i += 4) {
        __m128i s = gather4(srow, tx + i);
        if (!bgra) s = swap_rb(s);
        s = _mm_or_si128(s, alpha_byte);
        uint8_t* dp = d + size_t(i) * 4;
        if constexpr (Mode < 1 || Mode > 3) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), s);
            store32(h + i, idx4);
        } else {
            const __m128i b = _mm_and_si128(s, lo), g = _mm_and_si128(_mm_srli_epi32(s, 8), lo),
                          r = _mm_and_si128(_mm_srli_epi32(s, 16), lo);
            __m128i score;
            if constexpr (Mode == 1) score = _mm_sub_epi32(_mm_add_epi32(g, g), _mm_add_epi32(r, b));
            else if constexpr (Mode == 2) score = _mm_sub_epi32(_mm_add_epi32(b, b), _mm_add_epi32(r, g));
            else {
                // Bytes in 32-bit lanes: the 16-bit minimum is the 32-bit one.
                const __m128i m = _mm_sub_epi32(_mm_min_epi16(r, b), g);
                score = _mm_add_epi32(m, m);
            }
            const __m128i keyed = _mm_cmpgt_epi32(score, lim);
            const int km = _mm_movemask_epi8(keyed);
            if (km == 0xffff) {
                if (ground) _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), under);
                continue;
            }
            if (km == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), s);
                store32(h + i, idx4);
                continue;
            }
            const __m128i dv = ground ? under : _mm_loadu_si128(reinterpret_cast<const __m128i*>(dp));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dp), _mm_or_si128(_mm_and_si128(keyed, dv), _mm_andnot_si128(keyed, s)));
            select_hit(h + i, ~mask_bytes(keyed), idx4);
        }
    }
#endif
    for (; i < n; ++i) {
        const uint32_t sv = load32(srow + size_t(tx[i]) * 4);
        if (keyed_px<Mode>(sv, bgra, limit)) {
            if (ground) store32(d + size_t(i) * 4, *ground);
            continue;
        }
        store32(d + size_t(i) * 4, opaque_bgra(sv, bgra));
        h[i] = hit_index;
    }
}

// Rows of a layer whose columns [lo, hi) all have a texel. A mask cuts each row to one run: every
// shape is convex and its test is monotone in the distance from the centre, so the pixels passing
// it are the ones between the first and the last that pass.
template <class Mask, class Row>
void scan_rows(const Scan& sc, int lo, int hi, const Mask& mask, const Row& row_fn) {
    for (int row = sc.r0; row < sc.r1; ++row) {
        const int ty = sc.ty[row - sc.r0];
        if (ty < 0) continue;
        int a = lo, b = hi;
        if constexpr (!std::is_same_v<Mask, NoMask>) {
            const float v = sc.v[row - sc.r0];
            while (a < b && mask.outside(sc.u[a], v)) ++a;
            while (b > a && mask.outside(sc.u[b - 1], v)) --b;
            if (a == b) continue;
        }
        const size_t at = size_t(row) * sc.width + size_t(sc.c0 + a);
        row_fn(sc.src + size_t(ty) * sc.src_stride, sc.tx + a, sc.canvas + at * 4, sc.hit + at, b - a);
    }
}

// `ground`: the word keyed pixels take where the layer lays the ground itself; else none.
template <class Mask>
void scan_plain(const Scan& sc, int lo, int hi, const Mask& mask, const PixelSetup& px,
                const uint32_t* ground = nullptr) {
    const bool bgra = px.bgra, keep_alpha = px.keep_alpha;
    const uint8_t idx = px.hit_index;
    const auto src_w = static_cast<int32_t>(sc.src_stride / 4);
    if (const size_t plane = sc.alpha_plane) {
        // Packed peers: one per participant at most, so the texel-wise unpack stays scalar.
        const AlphaUnpackTables* tab = &alpha_unpack_tables();
        scan_rows(sc, lo, hi, mask, [=](const uint8_t* s, const int32_t* tx, uint8_t* d, uint8_t* h, int n) {
            for (int i = 0; i < n; ++i) {
                const uint8_t* sp = s + size_t(tx[i]) * 4;
                alpha_px(unpack_alpha_texel(*tab, load32(sp), sp[plane + 1]), d + size_t(i) * 4, h + i, bgra,
                         keep_alpha, idx);
            }
        });
        return;
    }
    if (px.alpha) {
        scan_rows(sc, lo, hi, mask, [=](const uint8_t* s, const int32_t* tx, uint8_t* d, uint8_t* h, int n) {
            alpha_row(s, src_w, tx, d, h, n, bgra, keep_alpha, idx);
        });
        return;
    }
    const int limit = key_floor(px.threshold);
    auto keyed = [&]<int Mode>() {
        scan_rows(sc, lo, hi, mask, [=](const uint8_t* s, const int32_t* tx, uint8_t* d, uint8_t* h, int n) {
            key_row<Mode>(s, src_w, tx, d, h, n, bgra, limit, idx, ground);
        });
    };
    switch (px.key_mode) {
        case 1: keyed.template operator()<1>(); break;
        case 2: keyed.template operator()<2>(); break;
        case 3: keyed.template operator()<3>(); break;
        default: keyed.template operator()<0>(); break;
    }
}

// Backgrounds, dimming and manual keys: rarer layers, shaded in floats.
struct GeneralShade {
    PixelSetup px;
    const LayerState& l;
    void operator()(uint32_t sv, uint8_t* d, uint8_t* h, float u, float v) const {
        const Texel s = unpack(sv, px.bgra);
        const int R = s.r, G = s.g, B = s.b, A = s.a;
        if (px.alpha) {
            if (!px.has_bg && A == 0) return;
            if (px.keep_alpha && !px.has_bg) {
                const float br = px.brightness;
                keep_alpha_over(d, static_cast<uint32_t>(B * br), static_cast<uint32_t>(G * br),
                                static_cast<uint32_t>(R * br), A);
                if (A > 25) *h = px.hit_index;
                return;
            }
            float a = A / 255.0f;
            Bgr base = px.has_bg ? bg_at(l, u, v) : Bgr{d[0], d[1], d[2]};
            const float br = px.brightness;
            d[0] = static_cast<uint8_t>(clampf(base.b * (1 - a) + B * br * a, 0, 255));
            d[1] = static_cast<uint8_t>(clampf(base.g * (1 - a) + G * br * a, 0, 255));
            d[2] = static_cast<uint8_t>(clampf(base.r * (1 - a) + R * br * a, 0, 255));
            d[3] = 255;
            if (px.has_bg || A > 25) *h = px.hit_index;
            return;
        }
        const float t255 = px.threshold * 255.0f;
        bool keyed = false;
        switch (px.key_mode) {
            case 1: keyed = t255 < static_cast<float>(2 * G - R - B); break;
            case 2: keyed = t255 < static_cast<float>(2 * B - R - G); break;
            case 3: keyed = t255 < static_cast<float>(2 * (std::min(R, B) - G)); break;
            case 4: {
                float dr = R - px.kr, dg = G - px.kg, db = B - px.kb;
                keyed = dr * dr + dg * dg + db * db < t255 * t255;
                break;
            }
            default: break;
        }
        if (keyed) {
            if (!px.has_bg) return;
            Bgr bg = bg_at(l, u, v);
            store32(d, pack_bgra(bg.b, bg.g, bg.r));
        } else if (px.dim) {
            store32(d, pack_bgra(static_cast<uint8_t>(B * px.brightness), static_cast<uint8_t>(G * px.brightness),
                                 static_cast<uint8_t>(R * px.brightness)));
        } else {
            store32(d, opaque_bgra(sv, px.bgra));
        }
        *h = px.hit_index;
    }
};

}  // namespace

float squircle_sdf(float px, float py, float bx, float by, float r) {
    float qx = std::fabs(px) - bx, qy = std::fabs(py) - by;
    float mx = std::max(qx, 0.0f), my = std::max(qy, 0.0f);
    float corner = std::sqrt(std::sqrt(mx * mx * mx * mx + my * my * my * my));
    return corner + std::min(std::max(qx, qy), 0.0f) - r;
}

// A frame-sized fill lands in memory no cache holds, where one four-byte store at a time costs
// as much as drawing the layers. A word of one byte four times over (clear) is a memset; any other
// is copied onward in blocks from the first, which stays in the cache.
void fill_pixels(uint8_t* dst, size_t pixels, uint32_t word) {
    const uint8_t byte = static_cast<uint8_t>(word);
    if (word == byte * 0x01010101u) {
        std::memset(dst, byte, pixels * 4);
        return;
    }
    constexpr size_t kBlock = 4096;
    size_t done = std::min(pixels, kBlock);
    std::fill_n(reinterpret_cast<uint32_t*>(dst), done, word);
    for (size_t n; done < pixels; done += n) {
        n = std::min(kBlock, pixels - done);
        std::memcpy(dst + done * 4, dst, n * 4);
    }
}

void put_pixel(CanvasView c, uint32_t col, uint32_t row, uint32_t rgb) {
    if (col >= c.width || row >= c.height) return;
    uint8_t* p = c.data + (size_t{row} * c.width + col) * 4;
    p[0] = static_cast<uint8_t>(rgb >> 16);
    p[1] = static_cast<uint8_t>(rgb >> 8);
    p[2] = static_cast<uint8_t>(rgb);
    p[3] = 255;
}

PictureView picture_of(const base::VideoFrame& frame, const LayerState& l) {
    PictureView picture{frame.data.data(), frame.data.size(), frame.width, frame.height,
                        frame.format == base::kFormatBgra};
    picture.own_alpha = frame.own_alpha;
    if (l.alpha_pack && !frame.own_alpha) {
        picture.height = std::max<uint32_t>(frame.height / 2, 1);
        picture.alpha_plane = size_t{frame.width} * 4 * (frame.height / 2);
    }
    return picture;
}

bool same_shape(const PictureView& a, const PictureView& b) {
    return a.size == b.size && a.width == b.width && a.height == b.height && a.bgra == b.bgra &&
           a.alpha_plane == b.alpha_plane && a.own_alpha == b.own_alpha;
}

namespace {

bool row_in(const RowRuns* rows, long row) {
    if (!rows) return true;
    return std::ranges::any_of(*rows, [row](base::RowSpan r) { return row >= 0 && r.meets(row, row + 1); });
}

// What laying one layer over some rows needs, worked out once, so that bands of those rows can be
// drawn from it one after the other.
struct LayerPlan {
    const LayerState* layer;
    PixelSetup px;
    Scan sc;  // rows [r0, r1): all the plan covers; the axes' pointers are set as a band is drawn
    Axis ax, ay;
    int lo, hi;  // the run of columns with a texel
    bool plain, one_run, test_mask;
    ShapeMask mask;
};

std::optional<LayerPlan> plan_layer(CanvasView canvas, uint8_t* hit, uint8_t hit_index, const PictureView& frame,
                                    const LayerState& l, uint32_t row_begin, uint32_t row_end) {
    if (!frame.data || !l.visible || frame.width == 0 || frame.height == 0) return std::nullopt;
    const size_t row_bytes = size_t{frame.width} * 4;
    if (frame.size < row_bytes * frame.height + frame.alpha_plane) return std::nullopt;
    const uint32_t W = canvas.width, H = canvas.height;
    auto geo = geometry(l, frame, W, H);
    if (!geo) return std::nullopt;
    const LayerGeometry& g = *geo;
    const bool shaped = l.mask != MaskShape::none;

    int c0 = std::max(0, static_cast<int>(std::floor(g.left)));
    int c1 = std::min(static_cast<int>(W), static_cast<int>(std::ceil(g.left + g.fw)));
    int r0 = std::max({0, static_cast<int>(std::floor(g.top)), static_cast<int>(row_begin)});
    int r1 = std::min({static_cast<int>(H), static_cast<int>(std::ceil(g.top + g.fh)),
                       static_cast<int>(std::min<uint32_t>(row_end, H))});
    if (c0 >= c1 || r0 >= r1) return std::nullopt;

    // Cover fit of the clip area (shaped) or nothing (contain-fitted already).
    float cover_x = 1, cover_y = 1;
    if (shaped) {
        float eff = g.sub > 0 ? g.sub : g.asp;
        if (g.sa > eff) cover_x = eff / g.sa;
        else if (g.sa < eff) cover_y = g.sa / eff;
    }
    float zoom = std::max(l.avatar_scale, 0.05f);
    bool use_sub = shaped && g.sub > 0;
    LayerPlan p;
    build_axis(p.ax, c0, c1, g.left, g.fw, use_sub, g.x0, g.sw, cover_x, zoom, l.avatar_offset[0], g.ox, g.ww,
               frame.width);
    build_axis(p.ay, r0, r1, g.top, g.fh, use_sub, g.y0, g.sh, cover_y, zoom, l.avatar_offset[1], g.oy, g.wh,
               frame.height);

    const bool bgra = frame.bgra;
    const bool has_bg = l.bg_rgba[3] != 0;
    const bool dim = l.brighten_on_speak && !l.speaking;
    // A packed picture brings its own transparency: no key.
    const bool packed = frame.alpha_plane != 0 || frame.own_alpha;
    const int key_mode = packed || !l.chroma ? -1 : (l.chroma_auto ? l.auto_key : 4);  // 4: manual colour
    p.layer = &l;
    p.test_mask = shaped || g.cm > 0;
    p.px = {bgra,     l.alpha || packed, has_bg,          dim,          canvas.keep_alpha, dim ? 0.5f : 1.0f,
            key_mode, l.chroma_rgb[0],   l.chroma_rgb[1], l.chroma_rgb[2], l.threshold,    hit_index};
    p.sc = {canvas.data, hit, W, frame.data, row_bytes, c0, c1, r0, r1, nullptr, nullptr, nullptr, nullptr,
            frame.alpha_plane};
    // The common layers go row by row through the integer kernels; anything with a background,
    // dimming, a manual key or an unknown key mode takes the general shading per pixel.
    p.plain = !has_bg && !dim && (p.px.alpha || key_mode <= 3);
    // The columns with a texel are one run, as the quad coordinate grows with the column.
    p.lo = 0, p.hi = c1 - c0;
    while (p.lo < p.hi && p.ax.texel[p.lo] < 0) ++p.lo;
    while (p.hi > p.lo && p.ax.texel[p.hi - 1] < 0) --p.hi;
    p.one_run = std::all_of(p.ax.texel.begin() + p.lo, p.ax.texel.begin() + p.hi, [](int32_t t) { return t >= 0; });
    p.mask = {l.mask, shaped, g.sa, g.asp, g.cm, g.br, g.x0, g.y0, g.sw, g.sh};
    return p;
}

// Whether the plan's rows [b, e) are whole canvas rows drawn by the key kernels, every pixel
// from a texel: such rows can lay a one-word ground themselves where their key removes the texel.
bool lays_whole_rows(const LayerPlan& p, uint32_t width, uint32_t b, uint32_t e) {
    if (!p.plain || !p.one_run || p.test_mask || p.px.alpha || p.sc.alpha_plane) return false;
    if (p.sc.c0 + p.lo != 0 || p.sc.c0 + p.hi != static_cast<int>(width)) return false;
    if (static_cast<int>(b) < p.sc.r0 || static_cast<int>(e) > p.sc.r1) return false;
    for (uint32_t row = b; row < e; ++row)
        if (p.ay.texel[row - p.sc.r0] < 0) return false;
    return true;
}

void note_drawn(CanvasView canvas, const LayerPlan& p) {
    if (canvas.drawn) canvas.drawn->add(p.sc.c0, p.sc.r0, p.sc.c1, p.sc.r1);
}

// The canvas pixels a whole side of `texels` takes, from the step between the texels of the first
// and the last canvas pixel that have one.
float drawn_extent(const std::vector<int32_t>& texel, uint32_t texels) {
    const auto first = std::find_if(texel.begin(), texel.end(), [](int32_t t) { return t >= 0; });
    if (first == texel.end()) return 0;
    const auto last = std::find_if(texel.rbegin(), texel.rend(), [](int32_t t) { return t >= 0; });
    const auto steps = static_cast<float>(texel.rend() - last - 1 - (first - texel.begin()));
    const auto apart = static_cast<float>(std::abs(*last - *first));
    return static_cast<float>(texels) * (apart > 0 ? steps / apart : steps + 1);
}

// Rows [row_begin, row_end) of the plan's; `ground` as scan_plain's, for rows lays_whole_rows takes.
void draw_rows(const LayerPlan& p, uint32_t row_begin, uint32_t row_end, const uint32_t* ground = nullptr) {
    Scan sc = p.sc;
    sc.r0 = std::max(p.sc.r0, static_cast<int>(row_begin));
    sc.r1 = std::min(p.sc.r1, static_cast<int>(std::min<uint32_t>(row_end, INT32_MAX)));
    if (sc.r0 >= sc.r1) return;
    sc.tx = p.ax.texel.data();
    sc.u = p.ax.u.data();
    sc.ty = p.ay.texel.data() + (sc.r0 - p.sc.r0);
    sc.v = p.ay.u.data() + (sc.r0 - p.sc.r0);
    const bool rows = p.plain && p.one_run;
    if (!p.test_mask) {
        const NoMask none;
        if (rows) scan_plain(sc, p.lo, p.hi, none, p.px, ground);
        else scan(sc, none, GeneralShade{p.px, *p.layer});
        return;
    }
    if (rows) scan_plain(sc, p.lo, p.hi, p.mask, p.px);
    else scan(sc, p.mask, GeneralShade{p.px, *p.layer});
}

}  // namespace

void composite_layer(CanvasView canvas, uint8_t* hit, uint8_t hit_index, const base::VideoFrame* frame,
                     const LayerState& l, uint32_t row_begin, uint32_t row_end) {
    if (frame) composite_layer(canvas, hit, hit_index, picture_of(*frame, l), l, row_begin, row_end);
}

void composite_layer(CanvasView canvas, uint8_t* hit, uint8_t hit_index, const PictureView& frame,
                     const LayerState& l, uint32_t row_begin, uint32_t row_end) {
    if (auto plan = plan_layer(canvas, hit, hit_index, frame, l, row_begin, row_end)) {
        note_drawn(canvas, *plan);
        draw_rows(*plan, row_begin, row_end);
    }
}

std::optional<BadgeSquare> badge_placement(const LayerState& l, const BadgeDraw& badge, uint32_t W, uint32_t H) {
    float left = l.rect.x * W, top = l.rect.y * H - l.bounce_offset;
    float width = l.rect.w * W, height = l.rect.h * H;
    float size = badge.size * std::min(width, height) / 100.0f;
    if (!(size >= 4)) return std::nullopt;
    float cx = left + width * (0.85f + badge.off_x / 100.0f);
    float cy = top + height * (0.85f + badge.off_y / 100.0f);
    return BadgeSquare{cx - size / 2, cy - size / 2, size};
}

void blit_badge(CanvasView c, const LayerState& l, const BadgeDraw& badge) {
    const Bitmap& bm = badge.bitmap;
    if (!badge.show || !l.visible || !bm.pixels || bm.width == 0 || bm.height == 0) return;
    if (bm.pixels->size() < size_t{bm.width} * bm.height * 4) return;
    auto sq = badge_placement(l, badge, c.width, c.height);
    if (!sq) return;
    int r0 = static_cast<int>(std::max(sq->top, 0.0f));
    int r1 = std::min(static_cast<int>(std::ceil(sq->top + sq->size)), static_cast<int>(c.height));
    int c0 = static_cast<int>(std::max(sq->left, 0.0f));
    int c1 = std::min(static_cast<int>(std::ceil(sq->left + sq->size)), static_cast<int>(c.width));
    if (c.drawn) c.drawn->add(c0, r0, c1, r1);
    for (int row = r0; row < r1; ++row) {
        float fy = (row - sq->top) / sq->size * bm.height;
        if (fy < 0) continue;
        uint32_t ty = static_cast<uint32_t>(fy);
        if (ty >= bm.height) continue;
        for (int col = c0; col < c1; ++col) {
            float fx = (col - sq->left) / sq->size * bm.width;
            if (fx < 0) continue;
            uint32_t tx = static_cast<uint32_t>(fx);
            if (tx >= bm.width) continue;
            const uint8_t* s = bm.pixels->data() + (size_t{ty} * bm.width + tx) * 4;
            uint32_t a = s[3];
            if (a == 0) continue;
            uint8_t* d = c.data + (size_t(row) * c.width + col) * 4;
            for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>(std::min<uint32_t>(d[i] * (255 - a) / 255 + s[i], 255));
            d[3] = std::max<uint8_t>(d[3], static_cast<uint8_t>(a));
        }
    }
}

void draw_ring(CanvasView c, const LayerState& l, const RowRuns* rows) {
    float bw = l.border_width;
    if (!l.visible || l.mask == MaskShape::none || !(bw > 0)) return;
    const float W = c.width, H = c.height;
    float rx = l.rect.x * W, ry = l.rect.y * H - l.bounce_offset, rw = l.rect.w * W, rh = l.rect.h * H;
    if (!(rw >= 1) || !(rh >= 1)) return;
    uint32_t colour = speak_color(pack_rgb({l.border_rgb[0], l.border_rgb[1], l.border_rgb[2]}), l.speak_level);
    float cx = rx + rw / 2, cy = ry + rh / 2;
    float hx, hy;
    if (l.mask == MaskShape::circle) {
        hx = hy = std::min(rw, rh) / 2;
    } else if (l.mask == MaskShape::square) {
        hx = rw / 2;
        hy = rh / 2;
    } else if (rw / rh >= kRatio169) {
        hy = rh / 2;
        hx = rh * kRatio169 / 2;
    } else {
        hx = rw / 2;
        hy = rw / kRatio169 / 2;
    }
    int c0 = std::max(0, static_cast<int>(std::floor(cx - hx - bw)));
    int c1 = std::min(static_cast<int>(c.width), static_cast<int>(std::ceil(cx + hx + bw)));
    int r0 = std::max(0, static_cast<int>(std::floor(cy - hy - bw)));
    int r1 = std::min(static_cast<int>(c.height), static_cast<int>(std::ceil(cy + hy + bw)));
    if (c.drawn) c.drawn->add(c0, r0, c1, r1);
    float brc = clampf(l.border_radius, 0, std::min(hx, hy));
    for (int row = r0; row < r1; ++row) {
        if (!row_in(rows, row)) continue;
        for (int col = c0; col < c1; ++col) {
            float px = col + 0.5f - cx, py = row + 0.5f - cy;
            bool paint;
            if (l.mask == MaskShape::circle) {
                float d = std::sqrt(px * px + py * py);
                paint = d >= hx - 1 && d <= hx + bw;
            } else {
                float inner = squircle_sdf(px, py, std::max(hx - brc, 0.0f), std::max(hy - brc, 0.0f), brc);
                float outer = squircle_sdf(px, py, std::max(hx - brc, 0.0f), std::max(hy - brc, 0.0f), brc + bw);
                paint = inner > -1 && outer <= 0;
            }
            if (paint) put_pixel(c, col, row, colour);
        }
    }
}

void blit_namecard(CanvasView c, const NamecardDraw& card, const LayerState& l, float offset_y,
                   const RowRuns* rows) {
    const Bitmap& bm = card.bitmap;
    if (!bm.pixels || bm.width == 0 || bm.height == 0 || bm.pixels->size() < size_t{bm.width} * bm.height * 4) return;
    const float W = c.width, H = c.height;
    const NormRect at = namecard_anchor(l, c.width, c.height);
    long left = std::lround(at.x * W + at.w * W / 2 - bm.width / 2.0f);
    long top = std::lround((at.y + at.h) * H - offset_y - (bm.height - card.anchor));
    if (c.drawn && std::abs(left) < INT32_MAX / 2 && std::abs(top) < INT32_MAX / 2)
        c.drawn->add(static_cast<int>(left), static_cast<int>(top), static_cast<int>(left + bm.width),
                     static_cast<int>(top + bm.height));
    for (uint32_t y = 0; y < bm.height; ++y) {
        long row = top + y;
        if (row < 0 || row >= static_cast<long>(c.height) || !row_in(rows, row)) continue;
        for (uint32_t x = 0; x < bm.width; ++x) {
            long col = left + x;
            if (col < 0 || col >= static_cast<long>(c.width)) continue;
            const uint8_t* s = bm.pixels->data() + (size_t{y} * bm.width + x) * 4;
            uint32_t a = s[3];
            if (a == 0) continue;
            uint8_t* d = c.data + (size_t(row) * c.width + col) * 4;
            uint32_t out_a = a + d[3] * (255 - a) / 255;
            for (int i = 0; i < 3; ++i)
                d[i] = static_cast<uint8_t>(std::min<uint32_t>((d[i] * (255 - a) / 255 + s[i]) * 255 / out_a, 255));
            d[3] = static_cast<uint8_t>(std::min<uint32_t>(out_a, 255));
        }
    }
}

namespace {

// Rows [r0, r1) of a canvas-sized premultiplied bitmap laid over the canvas, which stays straight:
// the premultiplied over of the two divided by the alpha out (over an opaque canvas just
// dst x (255 - a) / 255 + src).
void lay_premultiplied(CanvasView c, const Bitmap* bm, uint32_t r0, uint32_t r1) {
    if (!bm || !bm->pixels || bm->pixels->size() != size_t{c.width} * c.height * 4) return;
    const uint8_t* s = bm->pixels->data();
    for (size_t i = size_t{r0} * c.width * 4, n = size_t{r1} * c.width * 4; i < n; i += 4) {
        uint32_t a = s[i + 3];
        if (a == 0) continue;
        uint8_t* d = c.data + i;
        if (a == 255) {
            std::copy_n(s + i, 4, d);
            continue;
        }
        const uint32_t below = d[3] * (255 - a), den = a * 255 + below;
        for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>(std::min<uint32_t>((s[i + k] * 65025u + d[k] * below) / den, 255));
        d[3] = static_cast<uint8_t>(std::min<uint32_t>(a + below / 255, 255));
    }
}

// The background colour as one canvas word; transparent without one.
uint32_t colour_word(const CpuComposeInputs& in) {
    uint32_t word = 0;
    if (in.canvas_bg) {
        const uint8_t px[4] = {(*in.canvas_bg)[2], (*in.canvas_bg)[1], (*in.canvas_bg)[0], 255};
        std::memcpy(&word, px, 4);
    }
    return word;
}

// The canvas under the layers, rows [r0, r1): background colour or transparent, the still
// backgrounds, and no owner in the hit mask. A kept canvas has the same flat ground already but
// where the tick before drew.
void lay_ground(CanvasView canvas, uint8_t* hit, const CpuComposeInputs& in, uint32_t r0, uint32_t r1) {
    const size_t first = size_t{r0} * canvas.width, n = size_t{r1 - r0} * canvas.width;
    std::memset(hit + first, kHitNone, n);
    const auto flat = flat_ground_word(in);
    const DrawnSpans* kept = in.kept ? in.kept->drawn : nullptr;
    if (flat && kept && in.kept->ground == *flat && kept->width() == canvas.width &&
        kept->height() == canvas.height) {
        for (uint32_t row = r0; row < r1; ++row)
            if (const auto [lo, hi] = kept->columns(row); lo < hi)
                fill_pixels(canvas.data + (size_t{row} * canvas.width + lo) * 4, hi - lo, *flat);
        return;
    }
    fill_pixels(canvas.data + first * 4, n, colour_word(in));
    lay_premultiplied(canvas, in.room_bg, r0, r1);
    lay_premultiplied(canvas, in.guide, r0, r1);
}

size_t layer_hit_index(const CpuComposeInputs& in, size_t i) {
    if (in.share && in.game_screen_index && is_own_source((*in.layers)[i].kind)) return *in.game_screen_index;
    return i;
}

}  // namespace

std::optional<uint32_t> flat_ground_word(const CpuComposeInputs& in) {
    if ((in.room_bg && in.room_bg->pixels) || (in.guide && in.guide->pixels)) return std::nullopt;
    return colour_word(in);
}

void composite_layers_cpu(CanvasView canvas, uint8_t* hit, const CpuComposeInputs& in) {
    const uint32_t H = canvas.height;
    std::vector<const base::VideoFrame*> frames;
    if (in.layers) {
        frames.assign(in.layers->size(), nullptr);
        for (size_t i = 0; i < frames.size(); ++i)
            if (in.frame_of) frames[i] = in.frame_of((*in.layers)[i].name);
    }
    const bool any_badge = in.badges && !in.badges->empty();
    if (any_badge) {
        lay_ground(canvas, hit, in, 0, H);
        if (!in.layers) return;
        // Badges sit between layers, so a higher layer covers a lower layer's badge.
        const auto& layers = *in.layers;
        for (size_t i = 0; i < layers.size(); ++i) {
            composite_layer(canvas, hit, hit_index_byte(layer_hit_index(in, i)), frames[i], layers[i]);
            if (auto key = badge_user_id(layers[i], in.own_layer_name, in.my_user_id)) {
                if (auto b = in.badges->find(*key); b != in.badges->end()) blit_badge(canvas, layers[i], b->second);
            }
        }
        return;
    }
    std::vector<LaidPicture> pictures;
    for (size_t i = 0; i < frames.size(); ++i)
        if (frames[i])
            pictures.push_back({&(*in.layers)[i], picture_of(*frames[i], (*in.layers)[i]),
                                hit_index_byte(layer_hit_index(in, i)),
                                in.drawn_sizes ? &(*in.drawn_sizes)[(*in.layers)[i].name] : nullptr});
    const auto ground = [&](uint32_t r0, uint32_t r1) { lay_ground(canvas, hit, in, r0, r1); };
    if (in.rows)
        compose_in_bands(canvas, hit, pictures, in.pool, ground, std::nullopt, *in.rows);
    else
        compose_in_bands(canvas, hit, pictures, in.pool, ground);
}

void compose_in_bands(CanvasView canvas, uint8_t* hit, std::span<const LaidPicture> pictures, BandPool* pool,
                      const std::function<void(uint32_t, uint32_t)>& ground,
                      std::optional<uint32_t> ground_word, base::RowSpan rows) {
    compose_in_bands(canvas, hit, pictures, pool, ground, ground_word, RowRuns{rows});
}

void compose_in_bands(CanvasView canvas, uint8_t* hit, std::span<const LaidPicture> pictures, BandPool* pool,
                      const std::function<void(uint32_t, uint32_t)>& ground,
                      std::optional<uint32_t> ground_word, const RowRuns& rows) {
    const uint32_t H = canvas.height;
    if (std::ranges::none_of(rows, [H](base::RowSpan r) { return r.first < std::min(r.end, H); })) return;
    std::vector<LayerPlan> plans;
    for (const LaidPicture& p : pictures)
        if (auto plan = plan_layer(canvas, hit, p.hit_index, p.picture, *p.layer, 0, H)) {
            note_drawn(canvas, *plan);
            if (p.drawn_size)
                *p.drawn_size = {drawn_extent(plan->ax.texel, p.picture.width),
                                 drawn_extent(plan->ay.texel, p.picture.height)};
            plans.push_back(std::move(*plan));
        }
    size_t pixels = 0;
    for (const base::RowSpan run : rows) {
        const uint32_t first = std::min(run.first, H), end = std::min(run.end, H);
        if (first >= end) continue;
        pixels += size_t{end - first} * canvas.width;
        for (const LayerPlan& plan : plans)
            pixels += size_t(std::max(0, std::min<int>(plan.sc.r1, end) - std::max<int>(plan.sc.r0, first))) *
                      size_t(plan.sc.c1 - plan.sc.c0);
    }
    if (pool && !pool->worth(pixels)) pool = nullptr;
    // Bands of rows are independent: each lays its ground and every layer in order over its own rows.
    constexpr uint32_t kCachedRows = 32;  // 160 KB of a 1280-wide canvas
    for (const base::RowSpan run : rows) {
        const uint32_t first = std::min(run.first, H), end = std::min(run.end, H);
        if (first >= end) continue;
        run_row_bands(pool, end - first, [&](uint32_t r0, uint32_t r1) {
            r0 += first;
            r1 += first;
            for (uint32_t b = r0; b < r1; b += kCachedRows) {
                const uint32_t e = std::min(r1, b + kCachedRows);
                // A first layer over whole rows writes each pixel once, the ground among them.
                size_t next = 0;
                if (ground_word && !plans.empty() && lays_whole_rows(plans[0], canvas.width, b, e)) {
                    draw_rows(plans[0], b, e, &*ground_word);
                    next = 1;
                } else {
                    ground(b, e);
                }
                for (size_t k = next; k < plans.size(); ++k) draw_rows(plans[k], b, e);
            }
        });
    }
}

base::RowSpan rows_showing(CanvasView canvas, const LaidPicture& p, base::RowSpan source) {
    base::RowSpan out;
    if (source.empty()) return out;
    const auto plan = plan_layer(canvas, nullptr, 0, p.picture, *p.layer, 0, canvas.height);
    if (!plan) return out;
    const base::RowSpan near{source.first > 0 ? source.first - 1 : 0, source.end + 1};
    for (int row = plan->sc.r0; row < plan->sc.r1; ++row)
        if (const int32_t t = plan->ay.texel[row - plan->sc.r0]; t >= 0 && near.meets(t, t + 1))
            out.add({static_cast<uint32_t>(row), static_cast<uint32_t>(row) + 1});
    return out;
}

void draw_overlays_cpu(CanvasView canvas, const std::vector<LayerState>& layers,
                       const std::unordered_map<std::string, NamecardDraw>& cards, float offset_y,
                       const RowRuns* rows) {
    for (const auto& l : layers) draw_ring(canvas, l, rows);
    for (const auto& l : layers) {
        if (!l.visible) continue;
        if (auto it = cards.find(l.name); it != cards.end())
            blit_namecard(canvas, it->second, l, offset_y, rows);
    }
}

}  // namespace mirun::app
