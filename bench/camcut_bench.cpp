// The person cut-out per 720p camera frame: inference with mask clean-up and alpha on one, two and
// four engine threads; the clean-up alone; and the worker fed by a 30 fps camera, with its skipped frames
// and the delay from a frame's capture to its cut-out coming back.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <sys/resource.h>

#include <chrono>
#include <thread>

#include "base/threads.hpp"
#include "capture/camcut/camcut.hpp"
#include "capture/camcut/camcut_model.hpp"
#include "capture/camcut/camcut_worker.hpp"
#include "capture/camcut/fake_camera.hpp"

namespace {

using namespace mirun;

// The portrait scaled to 720 rows in the middle of a 1280 x 720 frame of its wall colour.
base::VideoFrame camera_frame() {
    auto photo = capture::load_fake_camera_png(MIRUN_CAMCUT_PHOTO);
    base::VideoFrame f;
    f.width = 1280, f.height = 720;
    f.data.resize(1280 * 720 * 4);
    const uint8_t* wall = photo->data.data() + (20 * 256 + 170) * 4;
    for (size_t i = 0; i < f.data.size(); i += 4) std::copy(wall, wall + 4, f.data.begin() + i);
    for (uint32_t y = 0; y < 720; ++y)
        for (uint32_t x = 0; x < 720; ++x) {
            const uint8_t* s = photo->data.data() + ((y * 256 / 720) * 256 + x * 256 / 720) * 4;
            std::copy(s, s + 4, f.data.begin() + (y * 1280 + x + 280) * 4);
        }
    return f;
}

// CPU time of the whole process: the engine's pool threads as well as the calling one.
double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

void BM_InferencePlusMask720p(benchmark::State& st) {
    cv::setNumThreads(static_cast<int>(st.range(0)));
    auto state = capture::load_camcut_model(capture::camcut_model_bytes());
    auto camera = camera_frame();
    base::VideoFrame frame;
    const double cpu_start = process_cpu_ms();
    for (auto _ : st) {
        frame = camera;
        auto r = capture::run_camcut(*state, frame);
        capture::apply_mask_alpha(frame, *r);
        benchmark::DoNotOptimize(frame.data.data());
    }
    st.counters["roi_w"] = static_cast<double>(state->roi.w);
    // The engine's own count, and how much CPU a frame took on all threads: the setting reaches
    // the pool when the count follows it and the work spreads when the CPU time exceeds the real time.
    st.counters["engine_threads"] = cv::getNumThreads();
    st.counters["process_cpu_ms"] = (process_cpu_ms() - cpu_start) / static_cast<double>(st.iterations());
}
BENCHMARK(BM_InferencePlusMask720p)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MaskCleanUpAndAlpha720p(benchmark::State& st) {
    std::vector<float> prev, person(capture::kMaskCells);
    for (size_t i = 0; i < person.size(); ++i) person[i] = (i % 192 > 50 && i % 192 < 140 && i / 192 > 30) ? 0.9f : 0.05f;
    auto frame = camera_frame();
    for (auto _ : st) {
        auto m = person;
        auto bytes = capture::postprocess_mask(prev, m, 2.0f, 3.56f);
        capture::apply_mask_alpha(frame, {{0, 0, 1280, 720}, std::move(bytes.mask), bytes.mask_fg_pct});
        benchmark::DoNotOptimize(frame.data.data());
    }
}
BENCHMARK(BM_MaskCleanUpAndAlpha720p)->Unit(benchmark::kMillisecond);

// A 30 fps camera for three seconds through the real worker: how many frames came back cut, how
// many were skipped, and how long a frame took from capture to its cut-out returning. The first
// pixel's colour bytes carry the frame's number (the cut-out writes only alpha).
void BM_WorkerAt30Fps(benchmark::State& st) {
    cv::setNumThreads(static_cast<int>(st.range(0)));
    auto camera = camera_frame();
    double cut = 0, delay_sum = 0, delay_max = 0;
    uint64_t skipped = 0;
    for (auto _ : st) {
        auto h = capture::spawn_camcut_worker({});
        // Wait for the model to load before the camera starts.
        while (!h.got_result) {
            capture::exchange_camcut(h, camera);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        h.skipped->store(0);
        auto start = std::chrono::steady_clock::now();
        auto next = start;
        std::vector<std::chrono::steady_clock::time_point> taken;
        while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
            auto f = camera;
            uint32_t seq = static_cast<uint32_t>(taken.size());
            f.data[0] = seq & 255, f.data[1] = (seq >> 8) & 255, f.data[2] = (seq >> 16) & 255;
            taken.push_back(std::chrono::steady_clock::now());
            if (auto got = capture::exchange_camcut(h, std::move(f)); got && got->cut) {
                const auto& d = got->frame.data;
                uint32_t back = d[0] | (d[1] << 8) | (d[2] << 16);
                if (back < taken.size()) {
                    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - taken[back]).count();
                    cut += 1, delay_sum += ms, delay_max = std::max(delay_max, ms);
                }
            }
            next += std::chrono::microseconds(33333);
            std::this_thread::sleep_until(next);
        }
        skipped += h.skipped->load();
        h = capture::CamcutHandle{};
        while (base::live_thread_count("camcut") > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    st.counters["cut_fps"] = cut / (3.0 * static_cast<double>(st.iterations()));
    st.counters["skipped"] = static_cast<double>(skipped) / static_cast<double>(st.iterations());
    st.counters["delay_ms_avg"] = cut > 0 ? delay_sum / cut : 0;
    st.counters["delay_ms_max"] = delay_max;
}
BENCHMARK(BM_WorkerAt30Fps)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
