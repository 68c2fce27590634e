// Tick cost of the CPU composition, side by side with pixman scaling the same pictures over the
// same canvas; the cost of a new room-background video frame drawn behind the layers; "Mirun Out"
// premultiplied from the canvas; and the AlphaPack pack and unpack per frame against a plain copy
// of the bytes. Ours against pixman's is best read with --benchmark_enable_random_interleaving=true
// and a few repetitions: run one after the other, a change in the machine's speed between the two
// groups lands on one side.
#include <pixman.h>

#include <cstring>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/compose/alpha_pack.hpp"
#include "app/compose/band_pool.hpp"
#include "app/compose/cover_scale.hpp"
#include "app/compose/draw.hpp"
#include "app/compose/premultiply.hpp"

namespace {

using namespace mirun;

// A 960 x 540 source per layer, full-canvas rectangles, alternating alpha and green-keyed layers.
struct Scene {
    uint32_t w, h;
    std::vector<app::LayerState> layers;
    std::vector<base::VideoFrame> frames;
    std::vector<uint8_t> canvas, hit;
    Scene(uint32_t w_, uint32_t h_, int n) : w(w_), h(h_), canvas(size_t{w_} * h_ * 4), hit(size_t{w_} * h_) {
        for (int i = 0; i < n; ++i) {
            app::LayerState l = app::default_layer(app::LayerKind::image, "image:" + std::to_string(i), 0);
            l.rect = {0, 0, 1, 1};
            if (i % 2) {
                l.chroma = l.chroma_auto = true;
                l.auto_key = 1;
            } else {
                l.alpha = true;
            }
            layers.push_back(l);
            base::VideoFrame f{std::vector<uint8_t>(960 * 540 * 4), 960, 540, base::kFormatBgra};
            for (size_t p = 0; p < f.data.size(); p += 4) {
                f.data[p] = static_cast<uint8_t>(p * 3 + i);
                f.data[p + 1] = static_cast<uint8_t>((p / 4) % 3 == 0 ? 255 : p);
                f.data[p + 2] = static_cast<uint8_t>(p >> 5);
                f.data[p + 3] = static_cast<uint8_t>((p / 4) % 5 ? 255 : 90);
            }
            frames.push_back(std::move(f));
        }
    }
};

void run_cpu(benchmark::State& st, unsigned threads) {
    Scene s(st.range(0), st.range(1), st.range(2));
    app::BandPool pool(threads - 1, {}, 0);  // in bands at every size, to show what bands give
    app::CpuComposeInputs in;
    in.layers = &s.layers;
    in.frame_of = [&](const std::string& name) { return &s.frames[std::stoi(name.substr(6))]; };
    in.pool = &pool;
    for (auto _ : st) {
        app::composite_layers_cpu({s.canvas.data(), s.w, s.h}, s.hit.data(), in);
        benchmark::DoNotOptimize(s.canvas.data());
    }
}

void BM_CpuCompose(benchmark::State& st) { run_cpu(st, 1); }
void BM_CpuComposeThreads(benchmark::State& st) { run_cpu(st, std::clamp(std::thread::hardware_concurrency(), 1u, 4u)); }

void BM_PixmanCompose(benchmark::State& st) {
    Scene s(st.range(0), st.range(1), st.range(2));
    pixman_image_t* dst = pixman_image_create_bits(PIXMAN_a8r8g8b8, s.w, s.h, reinterpret_cast<uint32_t*>(s.canvas.data()),
                                                   s.w * 4);
    std::vector<pixman_image_t*> srcs;
    for (auto& f : s.frames) {
        pixman_image_t* img = pixman_image_create_bits(PIXMAN_a8r8g8b8, f.width, f.height,
                                                       reinterpret_cast<uint32_t*>(f.data.data()), f.width * 4);
        pixman_transform_t t;
        pixman_transform_init_scale(&t, pixman_double_to_fixed(double(f.width) / s.w),
                                    pixman_double_to_fixed(double(f.height) / s.h));
        pixman_image_set_transform(img, &t);
        pixman_image_set_filter(img, PIXMAN_FILTER_NEAREST, nullptr, 0);
        srcs.push_back(img);
    }
    for (auto _ : st) {
        pixman_image_composite32(PIXMAN_OP_CLEAR, dst, nullptr, dst, 0, 0, 0, 0, 0, 0, s.w, s.h);
        for (auto* img : srcs) pixman_image_composite32(PIXMAN_OP_OVER, img, nullptr, dst, 0, 0, 0, 0, 0, 0, s.w, s.h);
        benchmark::DoNotOptimize(s.canvas.data());
    }
    for (auto* img : srcs) pixman_image_unref(img);
    pixman_image_unref(dst);
}

// Each iteration a new 1920 x 1080 video frame, as a 30 fps background brings on every tick at
// 30 ticks a second: scaled to cover the canvas and laid behind the scene's layers (none: the
// video alone). The same composition without the video is BM_CpuCompose.
void BM_CpuComposeOverVideoFrame(benchmark::State& st) {
    Scene s(st.range(0), st.range(1), st.range(2));
    app::BandPool pool(0);
    std::vector<uint8_t> frames[2] = {std::vector<uint8_t>(1920 * 1080 * 4), std::vector<uint8_t>(1920 * 1080 * 4)};
    for (size_t p = 0; p < frames[0].size(); ++p) frames[0][p] = uint8_t(p * 7), frames[1][p] = uint8_t(p * 5);
    std::shared_ptr<std::vector<uint8_t>> pages;
    app::CpuComposeInputs in;
    in.layers = &s.layers;
    in.frame_of = [&](const std::string& name) { return &s.frames[std::stoi(name.substr(6))]; };
    in.pool = &pool;
    uint64_t n = 0;
    for (auto _ : st) {
        app::Bitmap bg = app::cover_scaled(frames[n++ % 2], 1920, 1080, s.w, s.h, pages);
        in.room_bg = &bg;
        app::composite_layers_cpu({s.canvas.data(), s.w, s.h}, s.hit.data(), in);
        in.room_bg = nullptr;
        benchmark::DoNotOptimize(s.canvas.data());
    }
}

void frame_args(benchmark::internal::Benchmark* b) {
    for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}})
        for (int layers : {1, 4, 8}) b->Args({w, h, layers});
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_CpuCompose)->Apply(frame_args);
BENCHMARK(BM_CpuComposeThreads)->Apply(frame_args)->UseRealTime();
BENCHMARK(BM_PixmanCompose)->Apply(frame_args);
BENCHMARK(BM_CpuComposeOverVideoFrame)->Args({1280, 720, 0})->Args({1280, 720, 4})->Args({1920, 1080, 4})
    ->Unit(benchmark::kMillisecond);

void BM_AlphaPackPack(benchmark::State& st) {
    uint32_t w = st.range(0), h = st.range(1);
    std::vector<uint8_t> canvas(size_t{w} * h * 4, 128), out;
    for (auto _ : st) {
        app::pack_alpha_cpu(canvas, w, h, out);
        benchmark::DoNotOptimize(out.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * canvas.size() * 2);
}
void BM_AlphaPackMemcpy(benchmark::State& st) {
    uint32_t w = st.range(0), h = st.range(1);
    std::vector<uint8_t> src(size_t{w} * h * 4 * 2, 128), dst(src.size());
    for (auto _ : st) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::DoNotOptimize(dst.data());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * src.size());
}
void BM_AlphaPackUnpack(benchmark::State& st) {
    uint32_t w = st.range(0), h = st.range(1);
    base::VideoFrame packed{std::vector<uint8_t>(size_t{w} * h * 8, 200), w, h * 2, base::kFormatBgra};
    for (auto _ : st) benchmark::DoNotOptimize(app::unpack_alpha_cpu(packed));
}
// "Mirun Out" made from a 1280 x 720 canvas: all opaque (a canvas with a background colour), or a
// transparent canvas with an opaque layer over its middle half and a soft edge around it.
void BM_PremultiplyCanvas(benchmark::State& st) {
    const bool transparent = st.range(0) != 0;
    const uint32_t w = 1280, h = 720;
    std::vector<uint8_t> canvas(size_t{w} * h * 4), out(canvas.size());
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &canvas[(size_t{y} * w + x) * 4];
            p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x + y);
            const bool inside = x > w / 4 && x < w * 3 / 4, edge = x == w / 4 || x == w * 3 / 4;
            p[3] = !transparent || inside ? 255 : edge ? 128 : 0;
        }
    for (auto _ : st) {
        app::premultiply_pixels(canvas.data(), out.data(), size_t{w} * h, false);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_PremultiplyCanvas)->ArgName("transparent")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_AlphaPackPack)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlphaPackMemcpy)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AlphaPackUnpack)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
