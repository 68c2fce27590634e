/*
 * Checks a GPU layer compositor by drawing small pictures on a 96 x 64 canvas, reading the bytes
 * back and comparing them with a CPU rendering of the same layers. Each synthetic picture is kept
 * twice, as upload bytes and as float texels; the CPU side feeds the texels and the layer's
 * constant block through its own shading function, blends bottom to top, and marks pixels too
 * close to an edge to judge. Other tests need no pixel model: they watch cache sizes, texture
 * counters, readback layout and error texts. The GPU tests share one lazily made device and skip
 * when there is none, so its counters are compared with a baseline taken inside the test.
 */
#include "render/gpu_compositor.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace mirun::render {
namespace {

// ---- a CPU twin of the shading rule, sampling bilinearly like the GPU ----

struct Vec4 {
    float r = 0, g = 0, b = 0, a = 0;
};

// The texels hold colours already rounded to bytes and divided by 255, so the CPU samples exactly
// the values the GPU texture stores.
struct RefTexture {
    uint32_t w = 0, h = 0;
    std::vector<Vec4> texels;  // logical RGBA, row 0 on top
    // Coordinates outside the picture repeat the edge texel. sample relies on this, since it asks
    // for neighbours at -1 and at w or h along the borders.
    Vec4 at(int x, int y) const {
        x = std::clamp(x, 0, static_cast<int>(w) - 1);
        y = std::clamp(y, 0, static_cast<int>(h) - 1);
        return texels[static_cast<size_t>(y) * w + x];
    }
    Vec4 sample(float u, float v) const {
        // Texel centres sit at (i + 0.5) / w, hence the half-texel shift. With w = 16, u = 0.5
        // gives x = 7.5, an even mix of texels 7 and 8.
        float x = u * w - 0.5f, y = v * h - 0.5f;
        // floor, not a plain cast: u = 0 gives x = -0.5, which must become texel -1 with weight
        // 0.5. A cast would round towards zero, leaving a negative weight that extrapolates past
        // the edge.
        int x0 = static_cast<int>(std::floor(x)), y0 = static_cast<int>(std::floor(y));
        float fx = x - x0, fy = y - y0;
        auto lerp = [](Vec4 a, Vec4 b, float t) {
            return Vec4{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t, a.a + (b.a - a.a) * t};
        };
        return lerp(lerp(at(x0, y0), at(x0 + 1, y0), fx), lerp(at(x0, y0 + 1), at(x0 + 1, y0 + 1), fx), fy);
    }
};

// Signed distance to a box whose corners follow a fourth-power curve, negative inside. bx and by
// are the half extents already reduced by r; subtracting r at the end grows the shape back to full
// size. For half extents 0.5 and r = 0.2, the point (0.45, 0.45) has qx = qy = 0.15 and gives
// 0.178 - 0.2, so it is inside; a circular corner would give 0.212 - 0.2 and cut it off.
float sq_sdf(float px, float py, float bx, float by, float r) {
    float qx = std::abs(px) - bx, qy = std::abs(py) - by;
    float mx = std::max(qx, 0.f), my = std::max(qy, 0.f);
    return std::pow(mx * mx * mx * mx + my * my * my * my, 0.25f) + std::min(std::max(qx, qy), 0.f) - r;
}

// Shades one canvas position for one layer and returns colour not yet multiplied by alpha; all
// zeros means the layer leaves the canvas untouched there. The steps run in a fixed order: shape
// test, fit, zoom and pan, trim, sampling, then alpha or key. key_delta moves the key threshold,
// and by a tenth as much the small-alpha cut of packed sources, so that expect can probe how close
// a pixel is to flipping.
Vec4 shade_ref(const LayerConstants& k, const RefTexture& tex, float ux, float uy, float key_delta) {
    // The 32 floats are read as eight groups of four, so shape[1] is k[13] and bg2[3] is k[31];
    // ConstantBlockClampsAndScales checks the block by those flat indices.
    const float *rect = &k[0], *fit = &k[4], *key = &k[8], *shape = &k[12], *trm = &k[16], *av = &k[20],
                *bg1 = &k[24], *bg2 = &k[28];
    const Vec4 none{};
    float lx = (ux - rect[0]) / rect[2], ly = (uy - rect[1]) / rect[3];
    if (lx < 0 || lx > 1 || ly < 0 || ly > 1) return none;
    float sx, sy, qx, qy;
    // Shapes 1 to 3 fill their area and crop the source; shape 0 shows the whole source and leaves
    // bars.
    if (shape[0] > 0.5f) {
        float u = lx, v = ly, asp = fit[1], sa = fit[0], br = shape[1], sub = shape[2];
        qx = u;
        qy = v;
        float x0 = 0, y0 = 0, sw = 1, sh = 1;
        // A positive sub asks for a centred window of that aspect inside the layer. A layer of
        // 76.8 x 44.8 pixels has asp = 1.714; with sub = 1.778 the window takes the full width, sh
        // = 0.964 and y0 = 0.018.
        if (sub > 0) {
            if (asp >= sub) {
                sw = sub / asp;
                x0 = (1 - sw) / 2;
            } else {
                sh = asp / sub;
                y0 = (1 - sh) / 2;
            }
        }
        // The explicit radius wins. The fallback is a fraction of the window's height, so it is
        // multiplied by sh to get the layer heights that the distance test uses.
        if (br <= 0 && shape[3] > 0) br = shape[3] * sh;
        if (shape[0] < 1.5f) {
            float dx = u - 0.5f, dy = v - 0.5f;
            // Stretches the longer axis so that both offsets are in units of the shorter side,
            // which makes radius 0.5 the largest circle that fits. On a 2:1 layer it spans u from
            // 0.25 to 0.75.
            if (asp >= 1) dx *= asp; else dy /= asp;
            if (std::sqrt(dx * dx + dy * dy) > 0.5f) return none;
        } else if (br > 0) {
            // Distances here are in layer heights, so x is scaled by asp while y runs over 1.
            // Unequal units would turn the corners into ovals.
            if (sq_sdf((u - 0.5f) * asp, v - 0.5f, sw * asp * 0.5f - br, sh * 0.5f - br, br) > 0) return none;
        } else if (u < x0 || u > x0 + sw || v < y0 || v > y0 + sh) {
            return none;
        }
        // e is the aspect of the area to fill: the window if there is one, else the whole layer.
        // ub and vb run from 0 to 1 over that area.
        float e = sub > 0 ? sub : asp, ub = u, vb = v;
        if (sub > 0) {
            ub = (u - x0) / sw;
            vb = (v - y0) / sh;
        }
        // Fills the area by sampling only a centred part of the longer source axis. A 2:1 source
        // in a square gives ub * 0.5 + 0.25, so the outer quarter on each side is cropped.
        if (sa > e) ub = (ub - 0.5f) * e / sa + 0.5f;
        else if (sa < e) vb = (vb - 0.5f) * sa / e + 0.5f;
        sx = ub;
        sy = vb;
    } else {
        float sa = fit[0], da = fit[1];
        // Shrinks the picture to fit and centres it. A 1.778 source in a square gives f = 0.5625
        // and lo = 0.219, so nearly 22% of the height stays empty above and below. Those points
        // return before any background is looked at.
        if (da > sa) {
            float f = sa / da, lo = (1 - f) / 2;
            if (lx < lo || lx > lo + f) return none;
            lx = (lx - lo) / f;
        } else if (da < sa) {
            float f = da / sa, lo = (1 - f) / 2;
            if (ly < lo || ly > lo + f) return none;
            ly = (ly - lo) / f;
        }
        float cm = shape[1];
        // lx and ly now span the visible picture, whose aspect is sa, so the corners are cut from
        // the picture and not from the layer's rectangle.
        if (cm > 0 && sq_sdf((lx - 0.5f) * sa, ly - 0.5f, sa * 0.5f - cm, 0.5f - cm, cm) > 0) return none;
        // qx and qy steer the gradient and are fixed before zoom and pan, so the background does
        // not move with the picture. Here they span the picture; in the filling branch they span
        // the layer.
        sx = qx = lx;
        sy = qy = ly;
    }
    // Zooms about the centre, then pans. The clamp keeps the sample inside the trimmed window, so
    // a zoom below 1 repeats border colours instead of showing trimmed content. av[0] is a divisor
    // and must not be zero.
    sx = std::clamp((sx - 0.5f) / av[0] + 0.5f + av[1], 0.f, 1.f);
    sy = std::clamp((sy - 0.5f) / av[0] + 0.5f + av[2], 0.f, 1.f);
    float tx = trm[0] + sx * trm[2], ty = trm[1] + sy * trm[3];
    Vec4 c;
    // A packed source holds colour in its upper half and alpha in its lower half. key[3] keeps
    // both samples off the seam so that bilinear filtering cannot mix the halves: at 1.5 texels of
    // a 16-row texture, colour stops at row 6 and alpha starts at row 9.
    if (key[3] > 0) {
        float vc = std::min(ty * 0.5f, 0.5f - key[3]), va = std::max(ty * 0.5f + 0.5f, 0.5f + key[3]);
        Vec4 pc = tex.sample(tx, vc);
        // Stretches grey 0.04 to 0.96 onto alpha 0 to 1 and clamps what lies outside, so slight
        // noise near black or white becomes fully clear or fully opaque.
        float a = std::clamp((tex.sample(tx, va).g - 0.04f) / 0.92f, 0.f, 1.f);
        // Dividing by alpha undoes the multiplication stored in the colour half. At almost no
        // alpha the quotient would be mostly rounding noise, so the colour becomes black while the
        // small alpha is kept.
        c = a > 0.004f + key_delta * 0.1f ? Vec4{std::clamp(pc.r / a, 0.f, 1.f), std::clamp(pc.g / a, 0.f, 1.f),
                                                 std::clamp(pc.b / a, 0.f, 1.f), a}
                                          : Vec4{0, 0, 0, a};
    } else {
        c = tex.sample(tx, ty);
    }
    // Brightness goes into lit alone. The key test further down reads c, so dimming a layer does
    // not change which pixels are keyed out.
    Vec4 lit{c.r * av[3], c.g * av[3], c.b * av[3], 0};
    Vec4 bgc{bg1[0], bg1[1], bg1[2], 1};
    if (bg2[3] > 0.5f) {
        // Direction 1 runs top to bottom, 2 left to right, 3 from the top left to the bottom
        // right, and 4 from the top right to the bottom left. Direction 0 leaves the first colour
        // flat.
        float g = bg2[3] < 1.5f ? qy : bg2[3] < 2.5f ? qx : bg2[3] < 3.5f ? (qx + qy) / 2 : (1 - qx + qy) / 2;
        g = std::clamp(g, 0.f, 1.f);
        bgc = {bg1[0] + (bg2[0] - bg1[0]) * g, bg1[1] + (bg2[1] - bg1[1]) * g, bg1[2] + (bg2[2] - bg1[2]) * g, 1};
    }
    // Alpha mode returns before the chroma key, so a layer with both set is not keyed. With a
    // background the result is mixed here and comes out opaque.
    if (key[2] > 0.5f) {
        if (bg1[3] > 0.5f)
            return {lit.r * c.a + bgc.r * (1 - c.a), lit.g * c.a + bgc.g * (1 - c.a), lit.b * c.a + bgc.b * (1 - c.a), 1};
        return {lit.r, lit.g, lit.b, c.a};
    }
    if (key[0] > 0.5f) {
        // Measures how far the key colour stands out: green, blue, or else magenta. The test green
        // (0.05, 0.9, 0.1) scores 1.65, while the greenest warm texel (0.8, 0.65, 0.25) scores
        // 0.25 and stays below the threshold of 0.3, even when that is nudged by 0.03.
        float d = key[0] < 1.5f ? 2 * c.g - c.r - c.b : key[0] < 2.5f ? 2 * c.b - c.r - c.g : 2 * (std::min(c.r, c.b) - c.g);
        if (d > key[1] + key_delta) return bg1[3] > 0.5f ? bgc : none;
    }
    // Outside alpha mode the texture's own alpha is ignored and the layer is opaque wherever it is
    // drawn.
    return {lit.r, lit.g, lit.b, 1};
}

// ---- fixtures ----

constexpr uint32_t W = 96, H = 64;

// Made on first use and kept for the whole run. A failed creation is remembered as null: the first
// caller records the failure, and the GPU tests then skip on the null.
D3dDevice shared_device() {
    static D3dDevice d = [] {
        auto r = create_d3d11_device();
        EXPECT_TRUE(r.has_value()) << r.error();
        return r ? *r : nullptr;
    }();
    return d;
}

// One picture in two forms that must agree: bytes to upload and texels for the CPU. Placed points
// at ref, so a Source has to outlive the layers compared against it.
struct Source {
    PixelBuffer bytes;  // BGRA
    RefTexture ref;
};

// Calls f row by row from the top, which is the order RefTexture indexes. f returns logical RGBA;
// the byte order is swapped here.
Source make_source(uint32_t w, uint32_t h, const std::function<Vec4(uint32_t, uint32_t)>& f) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(w * h * 4);
    Source s;
    s.ref.w = w;
    s.ref.h = h;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            Vec4 v = f(x, y);
            uint8_t* p = bytes->data() + (y * w + x) * 4;
            auto q = [](float c) { return static_cast<uint8_t>(std::lround(std::clamp(c, 0.f, 1.f) * 255)); };
            p[0] = q(v.b);
            p[1] = q(v.g);
            p[2] = q(v.r);
            p[3] = q(v.a);
            // Reads the rounded bytes back instead of storing v: 0.5 becomes byte 128, or 0.50196.
            // Otherwise the rounding of the source would count as a GPU error.
            s.ref.texels.push_back({p[2] / 255.f, p[1] / 255.f, p[0] / 255.f, p[3] / 255.f});
        }
    s.bytes = bytes;
    return s;
}

// Red varies only across and green only down, so a swapped, flipped or shifted axis shows up. The
// slopes are gentle, which keeps the small position nudges in expect from marking smooth areas as
// ambiguous. w and h must be at least 2, because of the divisions by w - 1 and h - 1.
Source smooth(uint32_t w = 16, uint32_t h = 8) {
    return make_source(w, h, [=](uint32_t x, uint32_t y) {
        return Vec4{0.2f + 0.6f * x / (w - 1), 0.3f + 0.5f * y / (h - 1), 0.5f, 1};
    });
}

// rect is x, y, width and height as fractions of the canvas. key names the upload slot, so two
// layers drawn in one frame need different keys unless they share a picture.
GpuLayer layer_of(const Source& s, uint64_t key, std::array<float, 4> rect) {
    GpuLayer l;
    l.source = PixelsSource{s.bytes, key, s.ref.w, s.ref.h, PixelFormat::bgra};
    l.rect = rect;
    return l;
}

// ref is borrowed, not owned.
struct Placed {
    GpuLayer layer;
    const RefTexture* ref;
};

std::unique_ptr<GpuCompositor> make_compositor(uint32_t w = W, uint32_t h = H, bool pack = false) {
    auto g = GpuCompositor::create("test", w, h, shared_device(), pack);
    EXPECT_TRUE(g.has_value()) << g.error();
    return g ? std::move(*g) : nullptr;
}

// Pixels whose reference value changes under a tiny nudge of position or key threshold sit on
// an edge that float rounding may put either way; they are left out of the comparison.
struct Expected {
    std::vector<Vec4> canvas;  // premultiplied, as blended into the canvas
    std::vector<int> hit;      // 255: none
    // Once one layer marks a pixel it stays marked, even if a later layer covers it.
    std::vector<bool> ambiguous;
    size_t ambiguous_count = 0;
};

// Shades the layers in list order at pixel centres and blends each over the canvas so far. idx
// runs parallel to layers; layers past its end are still blended but leave no mark in hit, and the
// default empty list leaves hit at 255 throughout.
Expected expect(const std::vector<Placed>& layers, const std::vector<uint8_t>& idx = {}) {
    Expected e;
    e.canvas.assign(W * H, Vec4{});
    e.hit.assign(W * H, 255);
    e.ambiguous.assign(W * H, false);
    for (size_t li = 0; li < layers.size(); ++li) {
        // The constants come from layer_constants itself, so these comparisons test the shading
        // and not the constant block, which has a test of its own.
        const auto k = layer_constants(W, H, layers[li].layer);
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                const float ux = (x + 0.5f) / W, uy = (y + 0.5f) / H;
                Vec4 s = shade_ref(k, *layers[li].ref, ux, uy, 0);
                // A fiftieth of a pixel: enough to step over an edge that float rounding could
                // move, too little to matter on a gentle gradient.
                const float d = 0.02f;
                for (auto [ox, oy, kd] : {std::tuple{d, 0.f, 0.f}, {-d, 0.f, 0.f}, {0.f, d, 0.f}, {0.f, -d, 0.f},
                                          {0.f, 0.f, 0.03f}, {0.f, 0.f, -0.03f}}) {
                    Vec4 o = shade_ref(k, *layers[li].ref, ux + ox / W, uy + oy / H, kd);
                    float diff = std::max({std::abs(o.r - s.r), std::abs(o.g - s.g), std::abs(o.b - s.b),
                                           std::abs(o.a - s.a)});
                    // 0.0980392 is 25/255, and a hit needs strictly more than that.
                    bool hit_flip = (o.a > 0.0980392f) != (s.a > 0.0980392f);
                    // A pixel is dropped if a nudge changes a channel by more than 1.5 byte steps,
                    // flips the hit, or finds alpha within 0.002 of the cut, which is about half a
                    // byte step.
                    if (diff > 1.5f / 255 || hit_flip || std::abs(s.a - 0.0980392f) < 0.002f) {
                        e.ambiguous[y * W + x] = true;
                    }
                }
                Vec4& dst = e.canvas[y * W + x];
                // s is straight colour, so it is multiplied by its alpha here, whereas dst is
                // already premultiplied. Half-transparent red over an empty canvas gives (0.5, 0,
                // 0, 0.5).
                dst = {s.r * s.a + dst.r * (1 - s.a), s.g * s.a + dst.g * (1 - s.a), s.b * s.a + dst.b * (1 - s.a),
                       s.a + dst.a * (1 - s.a)};
                // Later layers overwrite earlier ones, so the topmost layer that passes the cut
                // wins. A keyed-out pixel has alpha 0 and keeps the index from below.
                if (li < idx.size() && s.a > 0.0980392f) e.hit[y * W + x] = idx[li];
            }
    }
    for (bool a : e.ambiguous) e.ambiguous_count += a;
    return e;
}

// Worst channel difference in 1/255 steps over the unambiguous pixels.
int worst_difference(const base::VideoFrame& f, const Expected& e) {
    int worst = 0;
    for (uint32_t i = 0; i < W * H; ++i) {
        // Callers also limit ambiguous_count where it matters, since a frame with all pixels
        // skipped would report 0.
        if (e.ambiguous[i]) continue;
        const uint8_t* p = &f.data[i * 4];
        const Vec4& v = e.canvas[i];
        // Frame bytes are B, G, R, A, hence p[2] against red. Both sides are premultiplied, so no
        // division by alpha is needed.
        for (auto [got, want] : {std::pair{p[2], v.r}, {p[1], v.g}, {p[0], v.b}, {p[3], v.a}})
            worst = std::max(worst, std::abs(static_cast<int>(got) - static_cast<int>(std::lround(want * 255))));
    }
    return worst;
}

// ---- the shading rule against its CPU twin ----

struct ShadeCase {
    const char* name;
    std::function<std::vector<Placed>(const Source& smooth_src, const Source& keyed, const Source& alpha_src,
                                      const Source& packed)>
        layers;
};

// All cases run on one compositor and reuse keys, so key 1 switches between a 16 x 8 and a 32 x 18
// picture along the way. The sources are declared before the cases because the layers point into
// them.
TEST(GpuCompositorShading, MatchesTheCpuTwinOfTheFormulaWithinTwoSteps) {
    if (!shared_device()) GTEST_SKIP();
    const Source sm = smooth();
    const Source wide = smooth(32, 18);
    // Left half pure green, right half a warm colour; keyed by green dominance.
    const Source keyed = make_source(8, 8, [](uint32_t x, uint32_t y) {
        return x < 4 ? Vec4{0.05f, 0.9f, 0.1f, 1} : Vec4{0.8f, 0.3f + 0.05f * y, 0.25f, 1};
    });
    const Source al = make_source(8, 8, [](uint32_t x, uint32_t) { return Vec4{0.9f, 0.4f, 0.2f, x / 7.f}; });
    // AlphaPack: colour premultiplied on black above, alpha as grey below; the left columns have
    // grey at the unpack floor (alpha 0 after unpacking).
    const Source packed = make_source(8, 16, [](uint32_t x, uint32_t y) {
        // Alpha climbs from 1/7 at column 2 to 6/7 at column 7. The grey is the inverse of the
        // unpack stretch, 0.04 + 0.92 * a, so unpacking returns a.
        float a = x < 2 ? 0.f : (x - 1) / 7.f;
        float grey = x < 2 ? 0.04f : 0.04f + 0.92f * a;
        if (y < 8) return Vec4{0.8f * a, 0.5f * a, 0.3f * a, 1};
        return Vec4{grey, grey, grey, 1};
    });
    const std::array<float, 4> r21{0.1f, 0.1f, 0.6f, 0.45f};  // 57.6 x 28.8 pixels: 2:1
    const std::vector<ShadeCase> cases = {
        {"circle on a 2:1 layer",
         [&](auto& s, auto&, auto&, auto&) {
             auto l = layer_of(s, 1, r21);
             l.mask = 1;
             return std::vector<Placed>{{l, &s.ref}};
         }},
        {"squircle from the corner mask",
         [&](auto& s, auto&, auto&, auto&) {
             auto l = layer_of(s, 1, r21);
             l.mask = 2;
             l.corner_mask = 0.2f;
             return std::vector<Placed>{{l, &s.ref}};
         }},
        {"16:9 with border radius and a bounce",
         [&](auto& s, auto&, auto&, auto&) {
             auto l = layer_of(s, 1, {0.1f, 0.2f, 0.8f, 0.7f});
             l.mask = 3;
             l.border_radius = 6;
             // The bounce lifts the layer by 5 of 64 rows, moving its top from 0.2 to about 0.122
             // of the canvas.
             l.bounce_px = 5;
             return std::vector<Placed>{{l, &s.ref}};
         }},
        {"contain letterbox of a wide source in a square",
         [&](auto&, auto&, auto&, auto&) {
             auto l = layer_of(wide, 1, {0.2f, 0.1f, 0.5f, 0.75f});
             l.bg_rgba = 0xFF0000FFu;  // the bands stay transparent, not the background
             return std::vector<Placed>{{l, &wide.ref}};
         }},
        {"window corner mask, trims, source crop, zoom and pan",
         [&](auto& s, auto&, auto&, auto&) {
             auto l = layer_of(s, 1, {0.05f, 0.05f, 0.9f, 0.9f});
             l.corner_mask = 0.1f;
             // The 0.5 is over the limit of 0.45 for one edge, so this case also runs a clamped
             // trim through the shader.
             l.trim = {0.1f, 0.5f, 0.05f, 0.0f};
             l.src_rect = {0.0f, 0.05f, 1.0f, 0.9f};
             l.avatar_scale = 1.6f;
             l.avatar_offset = {0.1f, -0.05f};
             return std::vector<Placed>{{l, &s.ref}};
         }},
        {"green key without a background exposes the layer below",
         [&](auto& s, auto& k, auto&, auto&) {
             auto below = layer_of(s, 1, {0, 0, 1, 1});
             // List order is drawing order: the keyed layer comes second and lies on top.
             auto l = layer_of(k, 2, {0.1f, 0.1f, 0.8f, 0.8f});
             l.chroma_mode = 1;
             l.threshold = 0.3f;
             return std::vector<Placed>{{below, &s.ref}, {l, &k.ref}};
         }},
        {"green key over a diagonal gradient background",
         [&](auto&, auto& k, auto&, auto&) {
             auto l = layer_of(k, 2, {0.1f, 0.1f, 0.8f, 0.8f});
             l.chroma_mode = 1;
             l.threshold = 0.3f;
             l.mask = 2;
             // The lowest byte is red and the highest is alpha, so this is r = 0x80, g = 0x40, b =
             // 0x20. The second colour's alpha byte is 0 and has no effect, since grad_dir alone
             // turns the gradient on.
             l.bg_rgba = 0xFF204080u;
             l.bg_rgba2 = 0x00C0A010u;
             l.grad_dir = 4;
             return std::vector<Placed>{{l, &k.ref}};
         }},
        {"alpha mode with and without background",
         [&](auto&, auto&, auto& a, auto&) {
             auto l = layer_of(a, 3, {0, 0, 0.5f, 1});
             l.alpha = true;
             auto b = layer_of(a, 4, {0.5f, 0, 0.5f, 1});
             b.alpha = true;
             b.bg_rgba = 0xFF336699u;
             b.bg_rgba2 = 0x00FFFFFFu;
             b.grad_dir = 1;
             return std::vector<Placed>{{l, &a.ref}, {b, &a.ref}};
         }},
        {"AlphaPack source, alpha at or below 0.004 is black",
         [&](auto&, auto&, auto&, auto& p) {
             auto l = layer_of(p, 5, {0, 0, 1, 1});
             l.alpha = true;
             l.alpha_packed = true;
             return std::vector<Placed>{{l, &p.ref}};
         }},
        {"zoom below 0.05 acts as 0.05, brightness halves only the colour",
         [&](auto& s, auto& k, auto&, auto&) {
             auto l = layer_of(s, 1, {0, 0, 0.5f, 1});
             // At the limit of 0.05 the picture shrinks to the middle twentieth of its area, and
             // the rest repeats its border texels.
             l.avatar_scale = 0.001f;
             auto b = layer_of(k, 2, {0.5f, 0, 0.5f, 1});
             b.brightness = 0.5f;
             b.chroma_mode = 1;
             b.threshold = 0.3f;
             return std::vector<Placed>{{l, &s.ref}, {b, &k.ref}};
         }},
    };
    auto g = make_compositor();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto placed = c.layers(sm, keyed, al, packed);
        std::vector<GpuLayer> list;
        for (auto& p : placed) list.push_back(p.layer);
        ASSERT_TRUE(g->render(list).has_value());
        auto f = g->readback_output(g->out_tex());
        ASSERT_TRUE(f.has_value());
        const Expected e = expect(placed);
        // At most an eighth of the 6144 pixels, fewer than 768, may be left out.
        EXPECT_LT(e.ambiguous_count, W * H / 8) << "the comparison would prove little";
        EXPECT_LE(worst_difference(*f, e), 2);
    }
}

// Runs without a device, and with null pixel bytes: the constants follow from the layer's numbers
// and the canvas size of 320 x 160. The values are picked so that most limits are hit at once.
TEST(GpuCompositorShading, ConstantBlockClampsAndScales) {
    GpuLayer l;
    l.source = PixelsSource{nullptr, 1, 200, 100, PixelFormat::bgra};
    l.rect = {0.25f, 0.5f, 0.5f, 0.25f};
    l.bounce_px = 16;
    l.trim = {0.5f, 0, 0.1f, 0.1f};  // 0.5 acts as 0.45
    l.avatar_scale = 0;
    l.mask = 2;
    l.border_radius = 8;
    l.corner_mask = 0.7f;
    l.bg_rgba = 0x01FF8000u;  // any non-zero alpha switches the background on
    l.bg_rgba2 = 0x000000FFu;
    l.grad_dir = 3;
    const auto c = layer_constants(320, 160, l);
    // The bounce is given in canvas pixels and moves the layer up: 0.5 - 0.1 = 0.4.
    EXPECT_FLOAT_EQ(c[1], 0.5f - 16.f / 160);
    // The trim leaves 160 x 55 of the 200 x 100 source, an aspect of about 2.91. The fit must use
    // this aspect, or trimmed pictures would look stretched.
    EXPECT_FLOAT_EQ(c[4], 2.0f * 0.8f / 0.55f);        // source aspect of the trimmed window
    EXPECT_FLOAT_EQ(c[5], 320 * 0.5f / (160 * 0.25f));  // layer aspect in pixels
    EXPECT_FLOAT_EQ(c[13], 8.f / 40.f);                 // radius over the layer height
    EXPECT_FLOAT_EQ(c[15], 0.45f);
    EXPECT_FLOAT_EQ(c[17], 0.45f);
    EXPECT_FLOAT_EQ(c[19], 0.55f);
    EXPECT_FLOAT_EQ(c[20], 0.05f);
    // Red is the lowest byte of the packed colour, here 0x00, and blue is the 0xFF next to the
    // alpha byte.
    EXPECT_FLOAT_EQ(c[24], 0.f);
    EXPECT_FLOAT_EQ(c[25], 128 / 255.f);
    EXPECT_FLOAT_EQ(c[26], 1.f);
    EXPECT_FLOAT_EQ(c[27], 1.f);
    EXPECT_FLOAT_EQ(c[28], 1.f);
    EXPECT_FLOAT_EQ(c[31], 3.f);
    l.alpha_packed = true;
    l.mask = 3;
    const auto p = layer_constants(320, 160, l);
    // The 200 x 100 texture shows a 200 x 50 picture, so the aspect doubles from 2 to 4 before the
    // trim.
    EXPECT_FLOAT_EQ(p[4], 4.0f * 0.8f / 0.55f);  // packed height counts half
    EXPECT_FLOAT_EQ(p[11], 1.5f / 100);          // seam margin of the whole texture
    EXPECT_FLOAT_EQ(p[14], 1.7777778f);
}

// ---- hit mask ----

TEST(GpuCompositorHitMask, EqualsTheExpectedIndexMap) {
    if (!shared_device()) GTEST_SKIP();
    auto g = make_compositor();
    // With no layers the pass must still clear the mask, so all pixels read 255.
    ASSERT_TRUE(g->render_hit_mask({}, {}).has_value());
    auto empty = g->readback_hit_mask();
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, std::vector<uint8_t>(W * H, 255));

    const Source sm = smooth();
    const Source keyed = make_source(8, 8, [](uint32_t x, uint32_t) {
        return x < 4 ? Vec4{0, 1, 0, 1} : Vec4{0.7f, 0.2f, 0.2f, 1};
    });
    // Alpha 24/255 in the left half, 26/255 in the right: only the right is grabbed.
    const Source faint =  // the layer's own 3:1 shape, so nothing is letterboxed
        make_source(24, 8, [](uint32_t x, uint32_t) { return Vec4{1, 1, 1, x < 12 ? 24 / 255.f : 26 / 255.f}; });
    auto base = layer_of(sm, 1, {0, 0, 1, 1});
    // The square source sits in a 48 x 32 area, so the picture covers only the middle two thirds
    // of its width. The probes at x = 0.1 and 0.4 fall just inside its green and its warm side.
    auto hole = layer_of(keyed, 2, {0, 0, 0.5f, 0.5f});
    hole.chroma_mode = 1;
    hole.threshold = 0.2f;
    auto backed = hole;
    backed.rect = {0.5f, 0, 0.5f, 0.5f};
    backed.bg_rgba = 0xFF000000u;
    backed.mask = 1;
    auto weak = layer_of(faint, 3, {0, 0.5f, 1, 0.5f});
    weak.alpha = true;
    const std::vector<Placed> placed = {{base, &sm.ref}, {hole, &keyed.ref}, {backed, &keyed.ref}, {weak, &faint.ref}};
    std::vector<GpuLayer> list;
    for (auto& p : placed) list.push_back(p.layer);
    // One value per layer in list order. The numbers are free labels written to the mask as they
    // are; 0 is a valid index, and 255 is what an unhit pixel reads.
    const std::vector<uint8_t> idx = {0, 7, 9, 12};
    ASSERT_TRUE(g->render_hit_mask(list, idx).has_value());
    auto mask = g->readback_hit_mask();
    ASSERT_TRUE(mask.has_value());
    ASSERT_EQ(mask->size(), W * H);
    const Expected e = expect(placed, idx);
    size_t wrong = 0;
    for (size_t i = 0; i < W * H; ++i)
        if (!e.ambiguous[i] && (*mask)[i] != e.hit[i]) ++wrong;
    EXPECT_EQ(wrong, 0u);
    // The spots that show each rule.
    auto at = [&](float x, float y) { return (*mask)[static_cast<size_t>(y * H) * W + static_cast<size_t>(x * W)]; };
    EXPECT_EQ(at(0.1f, 0.25f), 0);   // keyed hole shows the layer below
    EXPECT_EQ(at(0.4f, 0.25f), 7);
    EXPECT_EQ(at(0.6f, 0.25f), 9);   // keyed, but over its background
    EXPECT_EQ(at(0.2f, 0.75f), 0);   // alpha 24/255 is not grabbed
    EXPECT_EQ(at(0.8f, 0.75f), 12);  // 26/255 is

    // A shorter index list leaves the later layers out.
    ASSERT_TRUE(g->render_hit_mask(list, {0, 7}).has_value());
    mask = g->readback_hit_mask();
    // The two layers without an index fall through to the full-canvas layer at the bottom, which
    // has index 0.
    EXPECT_EQ(at(0.8f, 0.75f), 0);
    EXPECT_EQ(at(0.6f, 0.25f), 0);
}

// ---- resources, caches and readbacks ----

TEST(GpuCompositorCaches, SteadyFramesMakeNoTexturesAndGoneLayersLoseTheirs) {
    if (!shared_device()) GTEST_SKIP();
    auto g = make_compositor();
    auto dev = shared_device();
    const Source a = smooth(), b = smooth(8, 8);
    auto card = std::make_shared<std::vector<uint8_t>>(4 * 4 * 4, 0x80);
    auto badge = std::make_shared<std::vector<uint8_t>>(4 * 4 * 4, 0xFF);
    GpuLayer la = layer_of(a, 1, {0, 0, 0.5f, 0.5f});
    la.namecard = NamecardBitmap{card, 4, 4, 1};
    la.badge = Bitmap{badge, 4, 4};
    la.badge_rect = {0.1f, 0.1f, 0.1f, 0.1f};
    la.mask = 1;
    la.border_width = 2;
    GpuLayer lb = layer_of(b, 2, {0.5f, 0.5f, 0.5f, 0.5f});
    // Background and guide are fields of the compositor, not of a frame: they stay in place for
    // later render calls until replaced or reset.
    g->bg_image = Bitmap{std::make_shared<std::vector<uint8_t>>(W * H * 4, 0x40), W, H};
    g->guide_image = Bitmap{std::make_shared<std::vector<uint8_t>>(W * H * 4, 0x20), W, H};
    ASSERT_TRUE(g->render({la, lb}).has_value());
    // Taken after the first frame, which has to create the textures. The counter is the device's
    // and includes other compositors, so only the difference says anything.
    const auto made = dev->stats().textures_created;
    for (int i = 0; i < 300; ++i) {
        // A fresh frame buffer every tick, as live video brings, still reuses the layer's texture.
        GpuLayer fresh = lb;
        fresh.source = PixelsSource{std::make_shared<std::vector<uint8_t>>(*b.bytes), 2, 8, 8, PixelFormat::bgra};
        ASSERT_TRUE(g->render({la, fresh}).has_value());
    }
    EXPECT_EQ(dev->stats().textures_created, made);
    auto sizes = g->cache_sizes();
    EXPECT_EQ(sizes.upload, 2u);
    EXPECT_EQ(sizes.badge, 1u);
    EXPECT_EQ(sizes.namecard, 1u);

    // A removed layer loses its upload after the first frame without it; so do its card and badge.
    ASSERT_TRUE(g->render({lb}).has_value());
    sizes = g->cache_sizes();
    EXPECT_EQ(sizes.upload, 1u);
    EXPECT_EQ(sizes.badge, 0u);
    EXPECT_EQ(sizes.namecard, 0u);

    // A new size under the same key replaces the texture.
    const Source bigger = smooth(12, 12);
    // An equal live count after the resize shows that the 8 x 8 texture was freed and not merely
    // dropped from the map.
    const auto live = dev->stats().textures_live;
    ASSERT_TRUE(g->render({layer_of(bigger, 2, {0, 0, 1, 1})}).has_value());
    EXPECT_EQ(g->cache_sizes().upload, 1u);
    EXPECT_EQ(dev->stats().textures_live, live);

    // A device texture wins over pixels, and the pixel key still counts as used.
    auto dt = dev->create_texture({4, 4, gpu::Format::bgra8, gpu::Usage::gpu, gpu::kBindShaderResource, 0});
    GpuLayer both = layer_of(bigger, 2, {0, 0, 1, 1});
    // The layer keeps its pixel source as well. Its upload under key 2 must survive the frame, so
    // falling back to pixels would not need a new texture.
    both.device_texture = DeviceTexture{*dt, 4, 4};
    ASSERT_TRUE(g->render({both}).has_value());
    EXPECT_EQ(g->cache_sizes().upload, 1u);
    EXPECT_EQ(g->cache_sizes().device_srv, 1u);

    // A new background image leaves only itself cached; a frame without a guide empties its cache.
    g->bg_image = Bitmap{std::make_shared<std::vector<uint8_t>>(W * H * 4, 0x41), W, H};
    g->guide_image.reset();
    // Even an empty frame runs the cache clean-up, which is why the device view from the previous
    // frame is gone too.
    ASSERT_TRUE(g->render({}).has_value());
    sizes = g->cache_sizes();
    EXPECT_EQ(sizes.bg_image, 1u);
    EXPECT_EQ(sizes.guide, 0u);
    EXPECT_EQ(sizes.device_srv, 0u);
}

TEST(GpuCompositorCaches, SharedTexturesStayOpenUntilTheirHandleGoes) {
    if (!shared_device()) GTEST_SKIP();
    auto g = make_compositor();
    // A second device plays the sending program, so the texture really crosses from one device to
    // another.
    auto producer = gpu::Device::create();
    ASSERT_TRUE(producer.has_value());
    const Source s = smooth();
    auto make_shared_tex = [&] {
        // The texture is filled at creation, and the flush submits the producer's queued work
        // before the other device opens and reads it.
        auto t = (*producer)->create_texture({s.ref.w, s.ref.h, gpu::Format::bgra8, gpu::Usage::gpu,
                                              gpu::kBindShaderResource, gpu::kMiscShared},
                                             s.bytes->data(), s.ref.w * 4);
        (*producer)->flush();
        return *t;
    };
    auto first = make_shared_tex();
    const uint32_t h1 = *(*producer)->shared_handle(*first);
    GpuLayer l;
    l.source = SharedSource{s.ref.w, s.ref.h, h1};
    ASSERT_TRUE(g->render({l}).has_value());
    auto f = g->readback_output(g->out_tex());
    const Expected e = expect({{l, &s.ref}});
    EXPECT_LE(worst_difference(*f, e), 2);
    // Not drawn for a frame, but its sender is alive: it stays open.
    ASSERT_TRUE(g->render({}).has_value());
    EXPECT_EQ(g->cache_sizes().shared, 1u);
    // The sender restarts with a new texture: the old one is let go once nothing draws it.
    first.reset();
    auto second = make_shared_tex();
    l.source = SharedSource{s.ref.w, s.ref.h, *(*producer)->shared_handle(*second)};
    ASSERT_TRUE(g->render({l}).has_value());
    // Still one entry: the new handle was added and the dead one removed in the same frame.
    EXPECT_EQ(g->cache_sizes().shared, 1u);
    // A handle that never existed fails the frame with the open step's name.
    l.source = SharedSource{s.ref.w, s.ref.h, 0x7};
    auto bad = g->render({l});
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("OpenSharedResource: ")) << bad.error();
}

TEST(GpuCompositorReadback, PaddedPitchGivesTightRowsTopFirst) {
    if (!shared_device()) GTEST_SKIP();
    // 100 pixels make 400-byte rows, which the staging texture pads.
    auto g = GpuCompositor::create("t", 100, 30, shared_device(), false);
    ASSERT_TRUE(g.has_value());
    auto red = make_source(2, 2, [](uint32_t, uint32_t) { return Vec4{1, 0, 0, 1}; });
    GpuLayer top_half = layer_of(red, 1, {0, 0, 1, 0.5f});
    top_half.mask = 2;  // cover, so the whole rectangle is red
    ASSERT_TRUE((*g)->render({top_half}).has_value());
    // Both readback paths run through the same checks, so they have to agree on format, size, row
    // order and padding.
    for (auto frame : {(*g)->readback_output((*g)->out_tex()), (*g)->readback_vcam_frame()}) {
        ASSERT_TRUE(frame.has_value()) << frame.error();
        EXPECT_EQ(frame->format, 87u);
        EXPECT_EQ(frame->width, 100u);
        ASSERT_EQ(frame->data.size(), 100u * 30 * 4);
        const uint8_t* top = &frame->data[0];
        // The last pixel of the last row, at byte 11996 of 12000. If the staging padding were
        // copied along, this offset would land in the wrong row.
        const uint8_t* bottom = &frame->data[(29 * 100 + 99) * 4];
        EXPECT_EQ(std::vector<uint8_t>(top, top + 4), (std::vector<uint8_t>{0, 0, 255, 255}));
        EXPECT_EQ(std::vector<uint8_t>(bottom, bottom + 4), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
    // The preview is 1280 x 720 whatever the canvas size: 3,686,400 pixel bytes.
    ASSERT_TRUE((*g)->blit_preview().has_value());
    auto p = (*g)->readback_preview();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->data.size() + 8, 3686408u);
    // Red in the first pixel and zero alpha at the start of the last row show that scaling kept
    // the top half on top.
    EXPECT_EQ(p->data[2], 255);
    EXPECT_EQ(p->data[(719 * 1280) * 4 + 3], 0);
    // RGBA bytes come back unchanged, labelled 87; a one-byte format is refused, not over-read.
    auto dev = shared_device();
    const uint8_t rgba[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    auto t = dev->create_texture({2, 1, gpu::Format::rgba8, gpu::Usage::gpu, gpu::kBindShaderResource, 0}, rgba, 8);
    auto f = (*g)->readback_output(*t);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->format, 87u);
    EXPECT_EQ(f->data, std::vector<uint8_t>(rgba, rgba + 8));
    auto r8 = dev->create_texture({2, 1, gpu::Format::r8, gpu::Usage::gpu, gpu::kBindShaderResource, 0});
    EXPECT_FALSE((*g)->readback_output(*r8).has_value());
}

TEST(GpuCompositorPack, SharedTextureHoldsTheAlphaPackThatUnpacksLikeTheCpu) {
    if (!shared_device()) GTEST_SKIP();
    std::vector<std::tuple<std::string, uint32_t, uint32_t, uint32_t, uint32_t>> registered;
    // Stands in for the link to a sender and counts published frames. It keeps a bare pointer, so
    // the counter has to be declared before the compositor and so outlive it.
    struct Link : SenderLink {
        int* published;
        explicit Link(int* p) : published(p) {}
        void frame_published(gpu::Device&, const gpu::Texture&) override { ++*published; }
    };
    int published = 0;
    auto g = GpuCompositor::new_shared("Mirun Local", W, H, shared_device(), true,
                                       [&](std::string_view name, uint32_t handle, uint32_t w, uint32_t h, uint32_t fmt)
                                           -> std::expected<std::unique_ptr<SenderLink>, std::string> {
                                           registered.emplace_back(std::string(name), handle, w, h, fmt);
                                           return std::make_unique<Link>(&published);
                                       });
    ASSERT_TRUE(g.has_value()) << g.error();
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_EQ(std::get<0>(registered[0]), "Mirun Local");
    EXPECT_EQ(std::get<2>(registered[0]), W);
    // Only the shared texture is twice as high, to hold colour above alpha. The compositor's own
    // output keeps the canvas height.
    EXPECT_EQ(std::get<3>(registered[0]), 2 * H);
    EXPECT_EQ(std::get<4>(registered[0]), 87u);
    EXPECT_EQ((*g)->share_tex()->height(), 2 * H);
    EXPECT_EQ((*g)->out_tex()->height(), H);

    // Colour and alpha vary across only, so the seam margin cannot matter.
    const Source src = make_source(W, H, [](uint32_t x, uint32_t) {
        return Vec4{0.9f, 0.5f * x / (W - 1), 0.3f, static_cast<float>(x) / (W - 1)};
    });
    GpuLayer l = layer_of(src, 1, {0, 0, 1, 1});
    l.alpha = true;
    ASSERT_TRUE((*g)->render({l}).has_value());
    EXPECT_EQ(published, 1);
    auto packed = (*g)->readback_output((*g)->share_tex());
    ASSERT_TRUE(packed.has_value());
    // Top: colour premultiplied on black, opaque; bottom: alpha as grey.
    for (uint32_t x : {0u, 40u, 95u}) {
        const uint8_t* top = &packed->data[(10 * W + x) * 4];
        const uint8_t* bottom = &packed->data[((H + 10) * W + x) * 4];
        const float a = static_cast<float>(x) / (W - 1);
        EXPECT_NEAR(top[2], 0.9f * a * 255, 2);
        EXPECT_EQ(top[3], 255);
        EXPECT_NEAR(bottom[0], a * 255, 2);
        EXPECT_EQ(bottom[0], bottom[1]);
        EXPECT_EQ(bottom[1], bottom[2]);
    }
    // Unpacked on the GPU as a layer, against the CPU unpack of the same bytes.
    auto receiver = make_compositor();
    // Packing writes alpha unscaled, while unpacking stretches 0.04 to 0.96, so a round trip does
    // not return the source exactly. The expectation is therefore computed from these packed
    // bytes, not from src.
    auto pixels = std::make_shared<std::vector<uint8_t>>(packed->data);
    GpuLayer in;
    in.source = PixelsSource{pixels, 9, W, 2 * H, PixelFormat::bgra};
    in.alpha = true;
    in.alpha_packed = true;
    ASSERT_TRUE(receiver->render({in}).has_value());
    auto out = receiver->readback_output(receiver->out_tex());
    int worst = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const uint8_t* c = &packed->data[(y * W + x) * 4];
            const uint8_t* m = &packed->data[((y + H) * W + x) * 4];
            const float a = std::clamp((m[1] / 255.f - 0.04f) / 0.92f, 0.f, 1.f);
            const uint8_t* got = &out->data[(y * W + x) * 4];
            for (int ch = 0; ch < 3; ++ch) {
                // The clamp matters at low alpha: in column 5 grey 13 unpacks to about 0.012,
                // while the stored red is about 0.047, so the quotient of nearly 4 is held at 1.
                // Multiplying by a again matches the premultiplied output.
                const float straight = a > 0.004f ? std::clamp(c[ch] / 255.f / a, 0.f, 1.f) : 0.f;
                worst = std::max(worst, std::abs(got[ch] - static_cast<int>(std::lround(straight * a * 255))));
            }
            worst = std::max(worst, std::abs(got[3] - static_cast<int>(std::lround(a * 255))));
        }
    EXPECT_LE(worst, 2);
}

TEST(GpuCompositorConstruction, FailuresNameTheirStepAndReleaseEverything) {
    if (!shared_device()) GTEST_SKIP();
    auto dev = shared_device();
    // The factory below refuses the sender only after being called with a handle, so the shared
    // texture exists by then. An unchanged live count shows that it was released again.
    const auto live = dev->stats().textures_live;
    auto g = GpuCompositor::create("Mirun Out", W, H, dev, false,
                                   [](std::string_view, uint32_t, uint32_t, uint32_t, uint32_t)
                                       -> std::expected<std::unique_ptr<SenderLink>, std::string> {
                                       return std::unexpected(std::string("sender list full"));
                                   });
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), "sender list full");
    EXPECT_EQ(dev->stats().textures_live, live);
    auto bad = compile_shaders(dev, "ps_missing", "ps_5_0");
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(bad.error().starts_with("D3DCompile: E_FAIL (0x80004005) ")) << bad.error();
    EXPECT_NE(bad.error().find("ps_missing"), std::string::npos);
    // A frame that cannot upload stops before publishing and keeps the caches.
    auto c = make_compositor();
    const Source s = smooth();
    ASSERT_TRUE(c->render({layer_of(s, 1, {0, 0, 1, 1})}).has_value());
    GpuLayer broken;
    // An 8 x 8 picture needs 256 bytes and gets 3.
    broken.source = PixelsSource{std::make_shared<std::vector<uint8_t>>(3), 2, 8, 8, PixelFormat::rgba};
    auto r = c->render({broken});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("CreateTexture2D(upload): ")) << r.error();
    // The entry left is the one for key 1, which this frame did not draw. A frame that succeeded
    // would have evicted it, so a failed one must stop before the clean-up.
    EXPECT_EQ(c->cache_sizes().upload, 1u);
}

TEST(GpuDeviceChoice, MostDedicatedMemoryWinsFirstAmongEqualsNeverNone) {
    using A = gpu::AdapterInfo;
    struct Case {
        std::vector<A> list;
        std::optional<size_t> want;
    };
    // Adapters without dedicated memory are not chosen, even when they are the only ones, and a
    // tie goes to the earlier entry. The ull suffix is needed because 8 << 30 does not fit in an
    // int.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{A{0, "basic", 0}}, std::nullopt},
        {{A{0, "igpu", 512 << 20}, A{1, "dgpu", 8ull << 30}, A{2, "dgpu2", 8ull << 30}}, 1},
        {{A{0, "a", 1 << 20}, A{2, "b", 0}}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_adapter(c.list), c.want);
    // The explicit lengths keep the NUL bytes in the strings; without them construction would stop
    // at the first one. Blanks and NULs go from both ends, while the space inside the name stays.
    EXPECT_EQ(clean_adapter_name(std::string("  NVIDIA X \0\0", 13)), "NVIDIA X");
    EXPECT_EQ(clean_adapter_name(std::string("\0 llvmpipe", 10)), "llvmpipe");
}

}  // namespace
}  // namespace mirun::render
