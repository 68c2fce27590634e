#include <spng.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/compose/alpha_pack.hpp"
#include "app/compose/band_pool.hpp"
#include "app/compose/draw.hpp"
#include "app/compose/drawn_spans.hpp"
#include "app/compose/reference_scene.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/threads.hpp"

namespace mirun::app {
namespace {

struct Canvas {
    uint32_t w, h;
    std::vector<uint8_t> px, hit;
    Canvas(uint32_t w_, uint32_t h_) : w(w_), h(h_), px(size_t{w_} * h_ * 4, 0), hit(size_t{w_} * h_, 255) {}
    CanvasView view() { return {px.data(), w, h}; }
    std::array<uint8_t, 4> at(uint32_t x, uint32_t y) const {
        const uint8_t* p = px.data() + (size_t{y} * w + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    uint8_t hit_at(uint32_t x, uint32_t y) const { return hit[size_t{y} * w + x]; }
};

base::VideoFrame solid(uint32_t w, uint32_t h, std::array<uint8_t, 4> bgra) {
    base::VideoFrame f{{}, w, h, base::kFormatBgra};
    for (uint32_t i = 0; i < w * h; ++i) f.data.insert(f.data.end(), bgra.begin(), bgra.end());
    return f;
}

LayerState full_layer(const std::string& name) {
    LayerState l = default_layer(LayerKind::image, name, 0);
    l.rect = {0, 0, 1, 1};
    return l;
}

TEST(CpuDraw, AFillSetsEveryPixelAndNoneBeyond) {
    for (const uint32_t word : {0u, 0xFF00FF00u, 0x80402010u})
        for (const size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{1280 * 720}}) {
            std::vector<uint32_t> px(n + 1, 0x12345678u);
            fill_pixels(reinterpret_cast<uint8_t*>(px.data()), n, word);
            EXPECT_EQ(std::count(px.begin(), px.end() - 1, word), std::ptrdiff_t(n)) << std::hex << word << " " << n;
            EXPECT_EQ(px.back(), 0x12345678u) << std::hex << word << " " << n;
        }
}

TEST(CpuDraw, EmptyCanvasIsTransparentAndUnowned) {
    Canvas c(64, 36);
    std::fill(c.px.begin(), c.px.end(), 9);
    std::vector<LayerState> none;
    CpuComposeInputs in;
    in.layers = &none;
    composite_layers_cpu(c.view(), c.hit.data(), in);
    EXPECT_TRUE(std::all_of(c.px.begin(), c.px.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::all_of(c.hit.begin(), c.hit.end(), [](uint8_t b) { return b == 255; }));
}

TEST(CpuDraw, KeyedAndAlphaPixelsOwnTheHitMaskOnlyWhereTheyShow) {
    struct Case {
        const char* what;
        bool alpha, chroma, background;
        std::array<uint8_t, 4> src;  // B, G, R, A
        uint8_t want_hit;            // the lower layer is 0, this one 1
    } cases[] = {
        {"keyed, no background", false, true, false, {0, 255, 0, 255}, 0},
        {"keyed over background", false, true, true, {0, 255, 0, 255}, 1},
        {"alpha 20 over background", true, false, true, {0, 0, 255, 20}, 1},
        {"alpha 20 alone", true, false, false, {0, 0, 255, 20}, 0},
        {"alpha 26 alone", true, false, false, {0, 0, 255, 26}, 1},
        {"opaque", false, false, false, {0, 0, 255, 255}, 1},
    };
    for (const auto& k : cases) {
        Canvas c(16, 16);
        auto below = solid(16, 16, {255, 0, 0, 255});
        auto above = solid(16, 16, k.src);
        LayerState lo = full_layer("image:0");
        LayerState hi = full_layer("image:1");
        hi.alpha = k.alpha;
        hi.chroma = k.chroma;
        hi.chroma_auto = true;
        hi.auto_key = 1;
        if (k.background) hi.bg_rgba = {10, 20, 30, 255};
        composite_layer(c.view(), c.hit.data(), 0, &below, lo);
        composite_layer(c.view(), c.hit.data(), 1, &above, hi);
        EXPECT_EQ(c.hit_at(8, 8), k.want_hit) << k.what;
        EXPECT_EQ(c.at(8, 8)[3], 255) << k.what;
    }
}

TEST(CpuDraw, AlphaPixelBlendsOverTheCanvasAndManualKeyUsesRgbDistance) {
    Canvas c(8, 8);
    auto below = solid(8, 8, {0, 0, 200, 255});
    auto half = solid(8, 8, {200, 0, 0, 128});
    composite_layer(c.view(), c.hit.data(), 0, &below, full_layer("image:0"));
    LayerState a = full_layer("image:1");
    a.alpha = true;
    composite_layer(c.view(), c.hit.data(), 1, &half, a);
    auto p = c.at(4, 4);
    EXPECT_NEAR(p[0], 100, 1);
    EXPECT_NEAR(p[2], 99, 1);

    // Key colour (200, 100, 50), threshold 0.1: colours nearer than 25.5 are keyed.
    for (auto [r, keyed] : {std::pair{225, true}, std::pair{226, false}}) {
        Canvas k(8, 8);
        auto src = solid(8, 8, {50, 100, static_cast<uint8_t>(r), 255});
        LayerState l = full_layer("image:0");
        l.chroma = true;
        l.chroma_rgb = {200, 100, 50};
        l.threshold = 0.1f;
        composite_layer(k.view(), k.hit.data(), 0, &src, l);
        EXPECT_EQ(k.hit_at(4, 4) == 255, keyed) << r;
    }
}

TEST(CpuDraw, CircleRingCoversItsBand) {
    Canvas c(200, 100);
    LayerState l = default_layer(LayerKind::image, "image:0", 0);
    l.mask = MaskShape::circle;
    l.border_width = 3;
    l.rect = {50.0f / 200, 20.0f / 100, 100.0f / 200, 60.0f / 100};
    draw_ring(c.view(), l);
    for (uint32_t y = 0; y < c.h; ++y)
        for (uint32_t x = 0; x < c.w; ++x) {
            float d = std::hypot(x + 0.5f - 100, y + 0.5f - 50);
            bool painted = c.at(x, y)[3] == 255;
            EXPECT_EQ(painted, d >= 29 && d <= 33) << x << "," << y;
        }
    EXPECT_EQ(c.at(130, 50), (std::array<uint8_t, 4>{212, 255, 106, 255}));
}

TEST(CpuDraw, LayerIndicesPastTheMaskRangeNeverSelectAnotherLayer) {
    Canvas c(4, 4);
    std::vector<LayerState> layers;
    std::vector<base::VideoFrame> frames;
    for (int i = 0; i < 257; ++i) layers.push_back(full_layer(image_layer_name(i)));
    auto px = solid(4, 4, {1, 2, 3, 255});
    CpuComposeInputs in;
    in.layers = &layers;
    in.frame_of = [&](const std::string& name) { return name == "image:256" || name == "image:3" ? &px : nullptr; };
    composite_layers_cpu(c.view(), c.hit.data(), in);
    EXPECT_EQ(c.hit_at(1, 1), 255) << "index 256 must not wrap to 0";
    EXPECT_EQ(c.at(1, 1)[3], 255);
}

// Identity scale (source and canvas the same size), so every pixel reads its own texel and the
// expected result is the rule itself; odd widths leave tails after each group of four.
TEST(CpuDraw, AlphaAndAutomaticKeyLayersFollowTheExactRulesPerPixel) {
    struct Case {
        const char* what;
        bool alpha;
        int key;  // -1 none, 1 green, 2 blue, 3 magenta
        uint32_t format;
    } cases[] = {
        {"alpha", true, -1, base::kFormatBgra},  {"alpha, R first", true, -1, base::kFormatRgba},
        {"green key", false, 1, base::kFormatBgra}, {"blue key, R first", false, 2, base::kFormatRgba},
        {"magenta key", false, 3, base::kFormatBgra}, {"no key", false, -1, base::kFormatRgba},
    };
    const uint32_t W = 67, H = 9;
    uint32_t seed = 12345;
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 255; };
    for (const auto& k : cases) {
        base::VideoFrame src{std::vector<uint8_t>(size_t{W} * H * 4), W, H, k.format};
        for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<uint8_t>(rnd());
        // Every alpha value, and runs of opaque and clear texels.
        for (uint32_t p = 0; p < W * H; ++p) src.data[p * 4 + 3] = static_cast<uint8_t>(p < 256 ? p : p < 400 ? 255 : p < 500 ? 0 : rnd());
        Canvas c(W, H);
        for (auto& b : c.px) b = static_cast<uint8_t>(rnd());
        for (auto& b : c.hit) b = static_cast<uint8_t>(rnd() % 2 ? 255 : 3);
        const Canvas before = c;
        LayerState l = full_layer("image:0");
        l.alpha = k.alpha;
        l.chroma = k.key > 0;
        l.chroma_auto = true;
        l.auto_key = std::max(k.key, 0);
        l.threshold = 0.2f;
        composite_layer(c.view(), c.hit.data(), 7, &src, l);
        for (uint32_t p = 0; p < W * H; ++p) {
            const uint8_t* s = src.data.data() + p * 4;
            const int B = k.format == base::kFormatBgra ? s[0] : s[2], G = s[1], R = k.format == base::kFormatBgra ? s[2] : s[0];
            const int A = s[3];
            const uint8_t* d = before.px.data() + p * 4;
            std::array<uint8_t, 4> want{d[0], d[1], d[2], d[3]};
            uint8_t want_hit = before.hit[p];
            if (k.alpha) {
                if (A > 0) {
                    want = {uint8_t((d[0] * (255 - A) + B * A) / 255), uint8_t((d[1] * (255 - A) + G * A) / 255),
                            uint8_t((d[2] * (255 - A) + R * A) / 255), 255};
                    if (A > 25) want_hit = 7;
                }
            } else {
                const int score = k.key == 1 ? 2 * G - R - B : k.key == 2 ? 2 * B - R - G : 2 * (std::min(R, B) - G);
                if (k.key < 0 || !(0.2f * 255 < score)) {
                    want = {uint8_t(B), uint8_t(G), uint8_t(R), 255};
                    want_hit = 7;
                }
            }
            ASSERT_EQ(c.at(p % W, p / W), want) << k.what << " at " << p << ", alpha " << A;
            ASSERT_EQ(c.hit[p], want_hit) << k.what << " at " << p;
        }
    }
}

// A layer drawn larger or smaller than its picture, with a mask cutting its rows, reads the same
// texels whichever row kernel lays it: the eight-pixel kernels (an opaque canvas) against the
// four-pixel ones that a canvas keeping alpha takes, which agree on clear and opaque texels.
TEST(CpuDraw, ScaledLayersReadTheSameTexelsInEveryRowKernel) {
    struct Case {
        const char* what;
        uint32_t canvas_w, canvas_h;
        MaskShape mask;
    } cases[] = {{"at its size", 67, 9, MaskShape::none},      {"half as large again", 100, 14, MaskShape::none},
                 {"three times", 201, 27, MaskShape::circle}, {"smaller", 40, 6, MaskShape::none},
                 {"larger in a circle", 160, 90, MaskShape::circle}};
    const uint32_t W = 67, H = 9;
    uint32_t seed = 777;
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 255; };
    base::VideoFrame src{std::vector<uint8_t>(size_t{W} * H * 4), W, H, base::kFormatBgra};
    for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<uint8_t>(rnd());
    for (size_t p = 3; p < src.data.size(); p += 4) src.data[p] = rnd() % 3 ? 255 : 0;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Canvas eight(k.canvas_w, k.canvas_h), four = eight;
        for (auto& b : eight.px) b = 255;
        four.px = eight.px;
        LayerState l = full_layer("image:0");
        l.alpha = true;
        l.mask = k.mask;
        composite_layer(eight.view(), eight.hit.data(), 4, &src, l);
        CanvasView keeping = four.view();
        keeping.keep_alpha = true;
        composite_layer(keeping, four.hit.data(), 4, &src, l);
        EXPECT_TRUE(eight.px == four.px);
        EXPECT_TRUE(eight.hit == four.hit);
        EXPECT_NE(eight.px, std::vector<uint8_t>(eight.px.size(), 255)) << "nothing drawn";
    }
}

// On a canvas that keeps alpha (a packed send frame) a layer over clear pixels leaves its texels as
// they are, and over the others lays its colour straight over theirs: the premultiplied blend
// divided by the alpha out, rounded.
TEST(CpuDraw, AKeptAlphaLayerIsLaidStraightOverClearAndOtherPixels) {
    const uint32_t W = 67, H = 9;
    uint32_t seed = 99;
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 255; };
    base::VideoFrame src{std::vector<uint8_t>(size_t{W} * H * 4), W, H, base::kFormatBgra};
    for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<uint8_t>(rnd());
    for (uint32_t p = 0; p < W * H; ++p) src.data[p * 4 + 3] = static_cast<uint8_t>(p < 256 ? p : rnd() % 2 ? 255 : rnd());
    for (bool all_clear : {true, false}) {
        SCOPED_TRACE(all_clear ? "clear ground" : "ground clear on the left only");
        Canvas c(W, H);
        for (uint32_t p = 0; p < W * H; ++p)
            if (!all_clear && p % W >= 30) c.px[p * 4 + 3] = 200, c.px[p * 4] = 10, c.px[p * 4 + 1] = 90, c.px[p * 4 + 2] = 250;
        const Canvas before = c;
        LayerState l = full_layer("image:0");
        l.alpha = true;
        CanvasView keeping = c.view();
        keeping.keep_alpha = true;
        composite_layer(keeping, c.hit.data(), 5, &src, l);
        for (uint32_t p = 0; p < W * H; ++p) {
            const uint8_t* s = &src.data[p * 4];
            const uint8_t* d = &before.px[p * 4];
            const uint32_t A = s[3], da = d[3];
            std::array<uint8_t, 4> want{d[0], d[1], d[2], d[3]};
            if (A == 255 || (A > 0 && da == 0)) {
                want = {s[0], s[1], s[2], s[3]};
            } else if (A > 0) {
                const uint32_t wd = da * (255 - A), den = A * 255 + wd;
                for (int k = 0; k < 3; ++k) want[k] = static_cast<uint8_t>((s[k] * A * 255 + d[k] * wd + den / 2) / den);
                want[3] = static_cast<uint8_t>((den + 127) / 255);
            }
            ASSERT_EQ(c.at(p % W, p / W), want) << "pixel " << p << ", alpha " << A << " over " << da;
            ASSERT_EQ(c.hit[p], A > 25 ? 5 : 255) << "pixel " << p;
        }
    }
}

// A peer's packed picture is drawn as its unpacked picture would be as an alpha layer: the colour
// half at the layer's size, the grey half as its transparency, and no key however the layer is set.
TEST(CpuDraw, APackedPictureDrawsAsItsUnpackedPictureWouldWithAlpha) {
    struct Case {
        const char* what;
        bool dim, background, circle;
        uint32_t format;
    } cases[] = {
        {"plain", false, false, false, base::kFormatBgra},
        {"plain, R first", false, false, false, base::kFormatRgba},
        {"dimmed", true, false, false, base::kFormatBgra},
        {"over a background", false, true, false, base::kFormatBgra},
        {"in a circle", false, false, true, base::kFormatRgba},
    };
    const uint32_t W = 40, H = 24, SW = 31, SH = 17;  // the picture is scaled onto the canvas
    uint32_t seed = 777;
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 255; };
    for (const auto& k : cases) {
        base::VideoFrame packed{std::vector<uint8_t>(size_t{SW} * SH * 8), SW, SH * 2, k.format};
        const size_t half = size_t{SW} * SH * 4;
        for (size_t i = 0; i < half; i += 4) {
            const uint8_t grey = static_cast<uint8_t>(i / 4 < 256 ? i / 4 : rnd());  // every level
            for (int c = 0; c < 3; ++c) packed.data[i + c] = static_cast<uint8_t>(rnd() * grey / 255);
            packed.data[i + 3] = 255;
            std::fill_n(packed.data.begin() + static_cast<std::ptrdiff_t>(half + i), 3, grey);
            packed.data[half + i + 3] = 255;
        }
        const base::VideoFrame straight = unpack_alpha_cpu(packed);
        LayerState l = full_layer("peer:a");
        l.rect = {0.1f, 0.05f, 0.8f, 0.9f};
        l.chroma = true;
        l.chroma_auto = true;
        l.auto_key = 1;
        l.brighten_on_speak = k.dim;
        l.speaking = false;
        if (k.background) l.bg_rgba = {10, 200, 30, 255};
        if (k.circle) l.mask = MaskShape::circle;
        LayerState plain = l;
        l.alpha_pack = true;
        plain.alpha = true;
        plain.chroma = false;
        Canvas got(W, H);
        for (auto& b : got.px) b = static_cast<uint8_t>(rnd());
        Canvas want = got;
        composite_layer(got.view(), got.hit.data(), 4, &packed, l);
        composite_layer(want.view(), want.hit.data(), 4, &straight, plain);
        EXPECT_EQ(got.px, want.px) << k.what;
        EXPECT_EQ(got.hit, want.hit) << k.what;
        EXPECT_NE(std::count(got.hit.begin(), got.hit.end(), 4), 0) << k.what;
    }
}

// Bands on helper threads, or on the caller alone when no helper could start, draw the picture
// the caller draws by itself, tick after tick on the same threads.
TEST(CpuDraw, BandsOnHelperThreadsDrawTheSamePictureOnThreadsStartedOnce) {
    auto scene = testing::reference_scene();
    const uint32_t W = scene.W, H = scene.H;
    CpuComposeInputs in;
    in.layers = &scene.layers;
    in.canvas_bg = scene.canvas_bg;
    in.frame_of = [&](const std::string& n) -> const base::VideoFrame* {
        auto it = scene.frames.find(n);
        return it == scene.frames.end() ? nullptr : &it->second;
    };
    Canvas alone(W, H);
    composite_layers_cpu(alone.view(), alone.hit.data(), in);

    const size_t helpers_before = base::live_thread_count("compose-band");
    BandPool pool(3, {}, 0);
    ASSERT_EQ(pool.helpers(), 3u);
    BandPool failing(
        3,
        [](std::string, std::function<void()>) -> std::expected<base::Thread, std::string> {
            return std::unexpected("Resource temporarily unavailable");
        },
        0);
    EXPECT_EQ(failing.helpers(), 0u);
    for (BandPool* p : {&pool, &failing}) {
        in.pool = p;
        for (int tick = 0; tick < 5; ++tick) {
            Canvas c(W, H);
            composite_layers_cpu(c.view(), c.hit.data(), in);
            ASSERT_EQ(c.px, alone.px) << p->helpers() << " helpers, tick " << tick;
            ASSERT_EQ(c.hit, alone.hit) << p->helpers() << " helpers, tick " << tick;
        }
    }
    // A helper is counted once it has first run, which a loaded machine may put off: the caller
    // draws the bands no helper took.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (base::live_thread_count("compose-band") < helpers_before + 3 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(base::live_thread_count("compose-band"), helpers_before + 3);
}

// A one-word ground laid by a first layer that covers whole rows gives the bytes that filling the
// rows first gives, over a canvas holding an older picture; where the layer leaves columns or rows
// bare, the fill lays them.
TEST(CpuDraw, AFirstLayerOverWholeRowsLaysTheGroundAsTheFillWould) {
    struct Case {
        const char* what;
        uint32_t pic_w, pic_h, canvas_w, canvas_h;
        int key;  // -1 none, else the automatic key's mode
        uint32_t format;
        bool keep_alpha, second_layer;
        uint32_t filled_rows;  // rows the fill lays
    } cases[] = {
        {"green key at its size", 67, 40, 67, 40, 1, base::kFormatBgra, true, false, 0},
        {"green key drawn twice as large", 34, 20, 68, 40, 1, base::kFormatBgra, false, false, 0},
        {"magenta key, R first, a layer above", 67, 40, 67, 40, 3, base::kFormatRgba, true, true, 0},
        {"no key", 67, 40, 67, 40, -1, base::kFormatBgra, false, false, 0},
        {"pillarboxed", 20, 20, 67, 40, 1, base::kFormatBgra, true, false, 40},
    };
    uint32_t seed = 4242;
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 255; };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        base::VideoFrame src{std::vector<uint8_t>(size_t{k.pic_w} * k.pic_h * 4), k.pic_w, k.pic_h, k.format};
        for (size_t i = 0; i < src.data.size(); ++i) src.data[i] = static_cast<uint8_t>(rnd());
        // Runs of keyed texels (green, and magenta for either byte order), as an avatar's ground.
        for (size_t p = 0; p < size_t{k.pic_w} * k.pic_h; ++p)
            if (p % 23 < 9) {
                uint8_t* t = &src.data[p * 4];
                const bool magenta = k.key == 3;
                t[0] = magenta ? 250 : 10, t[1] = magenta ? 5 : 240, t[2] = magenta ? 250 : 20;
            }
        LayerState l = full_layer("image:0");
        l.chroma = k.key > 0;
        l.chroma_auto = true;
        l.auto_key = std::max(k.key, 0);
        l.threshold = 0.2f;
        const auto above_pixels = solid(8, 8, {10, 20, 30, 128});
        LayerState above = full_layer("image:1");
        above.rect = {0.25f, 0.25f, 0.25f, 0.25f};
        above.alpha = true;
        std::vector<LaidPicture> laid{
            {&l, {src.data.data(), src.data.size(), k.pic_w, k.pic_h, k.format == base::kFormatBgra}, 3}};
        if (k.second_layer)
            laid.push_back({&above, {above_pixels.data.data(), above_pixels.data.size(), 8, 8, true}, 4});
        const uint32_t word = k.keep_alpha ? 0u : 0xff00ff00u;
        std::vector<uint8_t> older(size_t{k.canvas_w} * k.canvas_h * 4);
        for (auto& b : older) b = static_cast<uint8_t>(rnd());
        std::vector<uint8_t> px[2] = {older, older};
        std::vector<uint8_t> hit(size_t{k.canvas_w} * k.canvas_h, kHitNone);
        uint32_t filled = 0;
        for (int own = 0; own < 2; ++own) {
            CanvasView view{px[own].data(), k.canvas_w, k.canvas_h, k.keep_alpha};
            const auto fill = [&](uint32_t r0, uint32_t r1) {
                fill_pixels(px[own].data() + size_t{r0} * k.canvas_w * 4, size_t{r1 - r0} * k.canvas_w, word);
                if (own) filled += r1 - r0;
            };
            compose_in_bands(view, hit.data(), laid, nullptr, fill, own ? std::optional(word) : std::nullopt);
        }
        EXPECT_TRUE(px[0] == px[1]);
        EXPECT_EQ(filled, k.filled_rows);
    }
}

// A canvas kept from tick to tick has its ground laid again only where the tick before drew:
// layers that move, shrink, leave or come with badges, rings and cards, a ground that changes
// colour or holds a picture, and a tick with nothing on it. Every tick's canvas and hit mask are
// those of a canvas laid afresh over older bytes.
TEST(CpuDraw, AKeptCanvasComposesAsOneLaidAfreshWould) {
    constexpr uint32_t W = 150, H = 90;
    const auto avatar = solid(16, 9, {30, 200, 40, 255});
    auto keyed = solid(16, 16, {10, 240, 20, 255});  // green ground around an opaque middle
    for (uint32_t y = 4; y < 12; ++y)
        for (uint32_t x = 4; x < 12; ++x)
            std::copy_n(std::array<uint8_t, 4>{200, 50, 60, 255}.data(), 4, &keyed.data[(y * 16 + x) * 4]);
    const auto half = solid(8, 8, {90, 90, 200, 128});
    const auto card_pixels = std::make_shared<std::vector<uint8_t>>(size_t{30} * 6 * 4, uint8_t{200});
    const auto room_bg = std::make_shared<std::vector<uint8_t>>(size_t{W} * H * 4, uint8_t{60});
    const auto badge_pixels = std::make_shared<std::vector<uint8_t>>(size_t{8} * 8 * 4, uint8_t{255});
    struct Tick {
        const char* what;
        std::vector<NormRect> rects;  // avatar, keyed (circle, ring, card), half-transparent peer
        std::optional<std::array<uint8_t, 3>> bg;
        bool picture_ground = false, badge = false;
    } ticks[] = {
        {"three layers",
         {{0.1f, 0.1f, 0.3f, 0.3f}, {0.5f, 0.2f, 0.3f, 0.5f}, {0.0f, 0.6f, 0.2f, 0.3f}},
         {{10, 20, 30}}},
        {"moved and shrunk",
         {{0.3f, 0.0f, 0.2f, 0.2f}, {0.6f, 0.4f, 0.2f, 0.3f}, {0.7f, 0.7f, 0.1f, 0.1f}},
         {{10, 20, 30}}},
        {"one left", {{0.3f, 0.0f, 0.2f, 0.2f}}, {{10, 20, 30}}},
        {"another colour", {{0.2f, 0.5f, 0.3f, 0.3f}}, {{200, 0, 0}}},
        {"a picture under", {{0.1f, 0.1f, 0.3f, 0.3f}, {0.5f, 0.2f, 0.3f, 0.5f}}, {{200, 0, 0}}, true},
        {"the picture gone", {{0.1f, 0.1f, 0.3f, 0.3f}}, {{200, 0, 0}}},
        {"transparent, a badge",
         {{0.4f, 0.4f, 0.4f, 0.4f}, {0.0f, 0.0f, 0.3f, 0.5f}, {0.1f, 0.1f, 0.5f, 0.5f}}, {}, false, true},
        {"nothing", {}, {}},
        {"back again", {{0.0f, 0.0f, 1.0f, 1.0f}}, {}},
    };
    uint32_t seed = 99;
    auto rnd = [&] { return static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16); };
    Canvas kept(W, H);
    std::optional<uint32_t> ground;
    DrawnSpans drawn;
    for (const auto& t : ticks) {
        SCOPED_TRACE(t.what);
        std::vector<LayerState> layers;
        for (size_t i = 0; i < t.rects.size(); ++i) {
            LayerState l = default_layer(i == 2 ? LayerKind::peer : LayerKind::image,
                                         i == 2 ? "peer:bob" : "image:" + std::to_string(i), 0);
            l.rect = t.rects[i];
            if (i == 1) {
                l.chroma = l.chroma_auto = true;
                l.auto_key = 1;
                l.mask = MaskShape::circle;
                l.border_width = 2;
            }
            l.alpha = i == 2;
            layers.push_back(l);
        }
        const base::VideoFrame* pictures[] = {&avatar, &keyed, &half};
        const Bitmap under{room_bg, W, H};
        const std::unordered_map<std::string, BadgeDraw> badges{
            {"bob", BadgeDraw{true, 60, 80, 80, Bitmap{badge_pixels, 8, 8}}}};
        std::unordered_map<std::string, NamecardDraw> cards;
        if (layers.size() > 1) cards.emplace(layers[1].name, NamecardDraw{Bitmap{card_pixels, 30, 6}, 2});
        CpuComposeInputs in;
        in.layers = &layers;
        in.canvas_bg = t.bg;
        in.room_bg = t.picture_ground ? &under : nullptr;
        in.frame_of = [&](const std::string& name) -> const base::VideoFrame* {
            for (size_t i = 0; i < layers.size(); ++i)
                if (layers[i].name == name) return pictures[i];
            return nullptr;
        };
        if (t.badge) in.badges = &badges;
        Canvas fresh(W, H);
        for (auto& b : fresh.px) b = rnd();
        for (auto& b : fresh.hit) b = rnd();
        composite_layers_cpu(fresh.view(), fresh.hit.data(), in);
        draw_overlays_cpu(fresh.view(), layers, cards, 3);

        DrawnSpans now(W, H);
        CanvasView view{kept.px.data(), W, H, false, &now};
        if (ground) in.kept = KeptCanvas{*ground, &drawn};
        composite_layers_cpu(view, kept.hit.data(), in);
        draw_overlays_cpu(view, layers, cards, 3);
        EXPECT_TRUE(kept.px == fresh.px);
        EXPECT_TRUE(kept.hit == fresh.hit);
        ground = flat_ground_word(in);
        drawn = std::move(now);
    }
}

// Each drawn layer says at what size its whole picture is drawn, in canvas pixels: the size of
// its rectangle's picture at its size, twice that zoomed in, the whole picture's for one that
// runs off the canvas, and nothing for a layer not drawn.
TEST(CpuDraw, ALayerSaysAtWhatSizeItsWholePictureIsDrawn) {
    constexpr uint32_t W = 256, H = 144;
    const auto picture = solid(640, 360, {10, 20, 30, 255});
    struct Case {
        const char* what;
        NormRect rect;
        float zoom;
        bool visible;
        float across, down;
    } cases[] = {
        {"a quarter", {0.25f, 0.25f, 0.25f, 0.25f}, 1, true, 64, 36},
        {"zoomed in", {0.25f, 0.25f, 0.25f, 0.25f}, 2, true, 128, 72},
        {"half off the canvas", {0.75f, 0.0f, 0.5f, 0.5f}, 1, true, 128, 72},
        {"hidden", {0.25f, 0.25f, 0.25f, 0.25f}, 1, false, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<LayerState> layers{default_layer(LayerKind::peer, "peer:bob", 0)};
        layers[0].rect = c.rect;
        layers[0].avatar_scale = c.zoom;
        layers[0].visible = c.visible;
        std::unordered_map<std::string, std::pair<float, float>> sizes;
        CpuComposeInputs in;
        in.layers = &layers;
        in.frame_of = [&](const std::string&) { return &picture; };
        in.drawn_sizes = &sizes;
        Canvas canvas(W, H);
        composite_layers_cpu(canvas.view(), canvas.hit.data(), in);
        const auto [across, down] = sizes["peer:bob"];
        EXPECT_NEAR(across, c.across, 1.5);
        EXPECT_NEAR(down, c.down, 1.5);
    }
}

// ---- the reference scene, compared with checked-in pictures ----

// Beside this file in the source tree, named by the build: a compiler cache may turn __FILE__ into a
// path relative to the build folder.
std::filesystem::path testdata() { return std::filesystem::path(MIRUN_COMPOSE_TESTDATA); }

std::vector<uint8_t> encode_png(const std::vector<uint8_t>& px, uint32_t w, uint32_t h, int color_type) {
    spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
    spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
    spng_ihdr ihdr{w, h, 8, static_cast<uint8_t>(color_type), 0, 0, 0};
    spng_set_ihdr(ctx, &ihdr);
    int err = spng_encode_image(ctx, px.data(), px.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
    EXPECT_EQ(err, 0) << spng_strerror(err);
    size_t len = 0;
    auto* out = static_cast<uint8_t*>(spng_get_png_buffer(ctx, &len, &err));
    if (!out) return {};
    std::vector<uint8_t> bytes(out, out + len);
    free(out);
    spng_ctx_free(ctx);
    return bytes;
}

std::vector<uint8_t> decode_png(const std::filesystem::path& path, int fmt) {
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), {});
    if (bytes.empty()) return {};
    spng_ctx* ctx = spng_ctx_new(0);
    spng_set_png_buffer(ctx, bytes.data(), bytes.size());
    size_t n = 0;
    spng_decoded_image_size(ctx, fmt, &n);
    std::vector<uint8_t> out(n);
    spng_decode_image(ctx, out.data(), n, fmt, 0);
    spng_ctx_free(ctx);
    return out;
}

TEST(CpuDraw, ReferenceSceneMatchesTheCheckedInPictures) {
    auto scene = testing::reference_scene();
    const uint32_t W = scene.W, H = scene.H;
    Canvas c(W, H);
    auto& layers = scene.layers;
    auto& frames = scene.frames;
    CpuComposeInputs in;
    in.layers = &layers;
    in.canvas_bg = scene.canvas_bg;
    in.frame_of = [&](const std::string& n) -> const base::VideoFrame* {
        auto it = frames.find(n);
        return it == frames.end() ? nullptr : &it->second;
    };
    in.badges = &scene.badges;
    composite_layers_cpu(c.view(), c.hit.data(), in);
    draw_overlays_cpu(c.view(), layers, scene.cards, scene.card_offset_y);

    // The golden pictures store R, G, B, A.
    std::vector<uint8_t> rgba(c.px);
    for (size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    auto canvas_png = testdata() / "reference_scene.png";
    auto hit_png = testdata() / "reference_scene_hit.png";
    if (base::env::exactly_one("MIRUN_UPDATE_GOLDEN")) {
        auto a = encode_png(rgba, W, H, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
        auto b = encode_png(c.hit, W, H, SPNG_COLOR_TYPE_GRAYSCALE);
        std::ofstream(canvas_png, std::ios::binary).write(reinterpret_cast<const char*>(a.data()), a.size());
        std::ofstream(hit_png, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    auto want = decode_png(canvas_png, SPNG_FMT_RGBA8);
    ASSERT_EQ(want.size(), rgba.size()) << canvas_png;
    size_t off = 0;
    for (size_t i = 0; i < want.size(); ++i) off += std::abs(int(want[i]) - int(rgba[i])) > 2;
    EXPECT_EQ(off, 0u) << "channels differing by more than 2";
    auto want_hit = decode_png(hit_png, SPNG_FMT_G8);
    EXPECT_EQ(want_hit, c.hit);
}

}  // namespace
}  // namespace mirun::app
