// Window capture per compositor tick: a 1920 x 1080 window read into a BGRA frame (the memory
// path). Needs an X display (run under Xvfb: `xvfb-run -s "-screen 0 1920x1080x24" build/bench/mirun_bench_capture`).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "capture/wgc.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// Times reading back a window that the benchmark itself puts on the X display. The window has to
// be named, mapped and synced before the capture starts, since the capture is asked for by that
// title. A noise picture is then painted, and one grab is made untimed before the measured loop of
// grabs.
void BM_WindowCapture1080p(benchmark::State& st) {
    Display* d = std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr;
    if (!d) return st.SkipWithError("no X display");
    const int w = 1920, h = 1080;
    Window win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, w, h, 0, 0, 0x336699);
    XStoreName(d, win, "Mirun Bench Window");
    XMapWindow(d, win);
    XSync(d, False);
    std::vector<uint32_t> px(size_t(w) * h);
    // The multiplication scatters neighbouring indices into unlike colours, and the mask keeps the
    // 24 colour bits, so the top byte stays zero.
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint32_t(i * 2654435761u) & 0xffffff;
    XImage* img = XCreateImage(d, DefaultVisual(d, DefaultScreen(d)), 24, ZPixmap, 0, reinterpret_cast<char*>(px.data()),
                               w, h, 32, 0);
    auto capture = mirun::capture::start_wgc_window_capture("Mirun Bench Window");
    if (!capture) return st.SkipWithError(capture.error().c_str());
    XPutImage(d, win, DefaultGC(d, DefaultScreen(d)), img, 0, 0, 0, 0, w, h);
    XSync(d, False);
    (void)mirun::capture::grab_wgc_frame(*capture);
    size_t frames = 0;
    for (auto _ : st) {
        auto f = mirun::capture::grab_wgc_frame(*capture);
        if (f && *f) ++frames;
        benchmark::DoNotOptimize(f);
    }
    st.counters["frames"] = double(frames);
    st.SetBytesProcessed(int64_t(st.iterations()) * w * h * 4);
    *capture = {};
    // The image only borrows the vector's memory, and XDestroyImage would free it, so the pointer
    // is cleared first.
    img->data = nullptr;
    XDestroyImage(img);
    XDestroyWindow(d, win);
    XCloseDisplay(d);
}
BENCHMARK(BM_WindowCapture1080p)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
