// What the virtual camera and the stream view cost per tick on this machine's device: the vcam
// readback with its BGR24 conversion, and the stream view's readback and hand-over to its window
// (needs an X server: run under Xvfb, e.g. xvfb-run build/bench/mirun_bench_outputs).
#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <cstdlib>
#include <unistd.h>

#include "platform/native_view/native_view.hpp"
#include "platform/vcam/vcam.hpp"
#include "gpu_scene.hpp"
#include "render/gpu_compositor.hpp"

namespace {

using namespace mirun;

using mirun::bench::bench_device;

// The server may refuse a connection for a moment while the previous benchmark's view and its
// window thread are still being torn down.
Display* open_display() {
    Display* d = nullptr;
    for (int i = 0; std::getenv("DISPLAY") && !(d = XOpenDisplay(nullptr)) && i < 50; ++i) usleep(100000);
    return d;
}

void BM_VcamReadbackBgr(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    auto dev = bench_device();
    if (!dev) return state.SkipWithError("no GPU device");
    auto g = render::GpuCompositor::create("bench", w, h, dev, false);
    if (!g) return state.SkipWithError(g.error().c_str());
    (void)(*g)->render({});
    std::vector<uint8_t> bgr(size_t{w} * h * 3);
    for (auto _ : state) {
        auto f = (*g)->readback_vcam_frame();
        if (!f) return state.SkipWithError("readback failed");
        platform::vcam::convert_to_bgr24(f->data, true, bgr);
        benchmark::DoNotOptimize(bgr.data());
    }
}
BENCHMARK(BM_VcamReadbackBgr)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// A stage window with the stream view over it and a compositor at the canvas size; torn down
// in the order the view's window thread needs.
struct ViewSetup {
    Display* dpy = nullptr;
    Window main = 0;
    std::unique_ptr<render::GpuCompositor> gpu;
    std::unique_ptr<platform::native_view::NativeView> view;
    std::string error;

    ViewSetup(uint32_t w, uint32_t h, const std::vector<render::GpuLayer>& layers) {
        dpy = open_display();
        if (!dpy) {
            error = "no X display";
            return;
        }
        main = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, 1000, 800, 0, 0, 0);
        XMapWindow(dpy, main);
        XSync(dpy, False);
        auto dev = bench_device();
        if (!dev) {
            error = "no GPU device";
            return;
        }
        auto g = render::GpuCompositor::create("bench", w, h, dev, false);
        if (!g) {
            error = g.error();
            return;
        }
        gpu = std::move(*g);
        (void)gpu->render(layers);
        auto v = platform::native_view::NativeView::create(main, std::nullopt, w, h);
        if (!v) {
            error = v.error();
            return;
        }
        view = std::move(*v);
        view->post_rect({0, 119, 1000, 562});
    }

    ~ViewSetup() {
        if (!dpy) return;
        if (view) {
            view.reset();
            // The view's window goes on its own thread; the parent waits for it.
            XSync(dpy, False);
            usleep(200000);
        }
        XDestroyWindow(dpy, main);
        XCloseDisplay(dpy);
    }
};

// The tick's share: read the canvas back and hand it to the view; the drawing is the window's.
void BM_StreamViewPresent(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    ViewSetup s(w, h, {});
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    for (auto _ : state) {
        auto f = s.gpu->readback_vcam_frame();
        if (!f || !s.view->present(f->data, f->width, f->height)) return state.SkipWithError("present failed");
    }
}
BENCHMARK(BM_StreamViewPresent)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

// A whole tick at 60 fps with both outputs on: four live layers composed, the camera's readback
// with its BGR conversion, and the stream view's present. The budget is 16.7 ms.
void BM_TickWithBothOutputs(benchmark::State& state) {
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    auto layers = mirun::bench::scene(4);
    ViewSetup s(w, h, layers);
    if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
    std::vector<uint8_t> bgr(size_t{w} * h * 3);
    for (auto _ : state) {
        state.PauseTiming();
        mirun::bench::renew_pixels(layers);
        state.ResumeTiming();
        if (!s.gpu->render(layers)) return state.SkipWithError("render failed");
        auto f = s.gpu->readback_vcam_frame();
        if (!f) return state.SkipWithError("readback failed");
        platform::vcam::convert_to_bgr24(f->data, true, bgr);
        if (!s.view->present(f->data, f->width, f->height)) return state.SkipWithError("present failed");
    }
    state.counters["budget_60fps_ms"] = 1000.0 / 60.0;
}
BENCHMARK(BM_TickWithBothOutputs)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    platform::native_view::init_x_threads();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
