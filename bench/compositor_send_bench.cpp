// The CPU path's send composite per frame: the send record of one 960 x 540 picture (with alpha)
// fitted into the canvas-sized frame, drawn on green or with its alpha for packing, and handed to
// the publisher in memory, on the compositor thread alone and in bands on helpers.
#include <algorithm>
#include <thread>

#include <benchmark/benchmark.h>

#include "app/compose/band_pool.hpp"
#include "app/compose/cpu_send.hpp"

namespace {

using namespace mirun;

void BM_CpuSendComposite(benchmark::State& st) {
    const bool pack = st.range(0) != 0;
    const unsigned threads = st.range(1) ? std::clamp(std::thread::hardware_concurrency(), 1u, 4u) : 1u;
    app::BandPool pool(threads - 1);
    std::vector<app::LayerState> layers{app::default_layer(app::LayerKind::selected_source, "WGC monitor 0", 0)};
    layers[0].alpha = true;
    base::VideoFrame picture{std::vector<uint8_t>(960 * 540 * 4), 960, 540, base::kFormatBgra};
    for (size_t p = 0; p < picture.data.size(); p += 4) {
        picture.data[p] = static_cast<uint8_t>(p * 3);
        picture.data[p + 1] = static_cast<uint8_t>(p >> 7);
        picture.data[p + 2] = static_cast<uint8_t>(p >> 5);
        picture.data[p + 3] = static_cast<uint8_t>((p / 4) % 7 ? 255 : 120);
    }
    const auto list = app::cpu_send_list(layers, [&](const std::string&) { return &picture; }, app::ShareShape::off, {},
                                         pack, app::canvas_size());
    app::SendFrames out;
    auto renderer = app::cpu_send_renderer(&pool, out).make(pack);
    if (!renderer) return st.SkipWithError(renderer.error().c_str());
    for (auto _ : st) {
        if (auto r = (*renderer)->render(list.send_draws); !r) return st.SkipWithError(r.error().c_str());
    }
}
BENCHMARK(BM_CpuSendComposite)
    ->ArgNames({"pack", "bands"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
