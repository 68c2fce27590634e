// GPU composition of the canvas on this machine's device, with fresh layer pixels every frame as
// live video brings them, and the per-tick readbacks.
#include <benchmark/benchmark.h>

#include "gpu_scene.hpp"

namespace {

using namespace mirun::render;
using mirun::bench::bench_device;
using mirun::bench::scene;

// Each frame gets new pixel buffers (copied outside the timing), so the upload is measured too.
void BM_GpuCompose(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const int n = static_cast<int>(state.range(2));
    auto dev = bench_device();
    if (!dev) return state.SkipWithError("no GPU device");
    auto g = GpuCompositor::create("bench", w, h, dev, false);
    if (!g) return state.SkipWithError(g.error().c_str());
    auto layers = scene(n);
    (void)(*g)->render(layers);
    const auto made = dev->stats().textures_created;
    for (auto _ : state) {
        state.PauseTiming();
        mirun::bench::renew_pixels(layers);
        state.ResumeTiming();
        auto r = (*g)->render(layers);
        dev->finish();
        if (!r) return state.SkipWithError(r.error().c_str());
    }
    state.counters["textures_made"] = static_cast<double>(dev->stats().textures_created - made);
}
BENCHMARK(BM_GpuCompose)
    ->ArgsProduct({{1280}, {720}, {1, 4, 8}})
    ->ArgsProduct({{1920}, {1080}, {1, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Readbacks of one tick: the vcam canvas, the hit mask (render and read), the preview.
void BM_GpuReadback(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    const int which = static_cast<int>(state.range(2));
    auto dev = bench_device();
    if (!dev) return state.SkipWithError("no GPU device");
    auto g = GpuCompositor::create("bench", w, h, dev, false);
    if (!g) return state.SkipWithError(g.error().c_str());
    auto layers = scene(4);
    const std::vector<uint8_t> idx = {0, 1, 2, 3};
    (void)(*g)->render(layers);
    for (auto _ : state) {
        bool ok = true;
        if (which == 0) ok = (*g)->readback_vcam_frame().has_value();
        if (which == 1) ok = (*g)->render_hit_mask(layers, idx).has_value() && (*g)->readback_hit_mask().has_value();
        if (which == 2) ok = (*g)->blit_preview().has_value() && (*g)->readback_preview().has_value();
        if (which == 3) ok = (*g)->readback_output((*g)->out_tex()).has_value();
        if (!ok) return state.SkipWithError("readback failed");
    }
    static const char* names[] = {"vcam", "hit mask", "preview", "output"};
    state.SetLabel(names[which]);
}
BENCHMARK(BM_GpuReadback)
    ->ArgsProduct({{1280}, {720}, {0, 1, 2, 3}})
    ->ArgsProduct({{1920}, {1080}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

// Weak, so the CPU benchmarks of the same program may bring their own main.
__attribute__((weak)) int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
