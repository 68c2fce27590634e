// The background-video player on its own: a 1920x1080 H.264 clip, looped, one picture per
// iteration. Its rate bounds how fast a room background video can play.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "encode/bg_video.hpp"

namespace {

namespace fs = std::filesystem;

const std::string& clip() {
    static const std::string path = [] {
        const fs::path p = fs::temp_directory_path() / "mirun-bench-bg1080.mp4";
        if (!fs::exists(p)) {
            const std::string cmd =
                "ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=1920x1080:r=30:d=4 -vf noise=alls=20:allf=t "
                "-c:v libx264 -preset veryfast -b:v 6000k -maxrate 6000k -bufsize 2000k -pix_fmt yuv420p '" +
                p.string() + "'";
            if (std::system(cmd.c_str()) != 0) std::abort();
        }
        return p.string();
    }();
    return path;
}

void BM_BgVideoNextFrame1080(benchmark::State& state) {
    auto player = mirun::encode::BgVideoPlayer::open(clip());
    if (!player) {
        state.SkipWithError("the clip does not open");
        return;
    }
    double worst_ms = 0;
    if (!player->next_frame()) return state.SkipWithError("decoding failed");  // the decoder's start is no gap
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto f = player->next_frame();
        worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!f) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(f->pixels);
    }
    state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["loops"] = double(player->loops());
    // The player decodes one picture ahead, so only a picture slower than a whole frame interval shows as a gap.
    state.counters["worst_ms"] = worst_ms;
}
BENCHMARK(BM_BgVideoNextFrame1080)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace
