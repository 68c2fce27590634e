// Name cards: rasterising one card, the cache over steady ticks, and a photo's PNG at 1080p.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "app/layers/layer.hpp"
#include "app/namecard/layer_cards.hpp"
#include "app/namecard/rasterizer.hpp"
#include "app/output/photo.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app {
namespace {

const NamecardRasterizer& rasterizer() {
    static auto r = NamecardRasterizer::create();
    return *r;
}

// Name and title, both strokes, the background box.
void BM_RenderOneCard(benchmark::State& state) {
    NamecardSettings s;
    s.name_bg = true;
    for (auto _ : state) benchmark::DoNotOptimize(render_namecard(rasterizer(), "ゆきな Yukina", "配信者", s, 320));
}
BENCHMARK(BM_RenderOneCard)->Unit(benchmark::kMillisecond);

// 300 ticks with eight participants: the first tick renders eight cards, the rest are cache hits.
void BM_CacheOverTicks(benchmark::State& state) {
    std::vector<LayerState> layers;
    for (int i = 0; i < 8; ++i) {
        LayerState l = default_layer(LayerKind::peer, "peer:" + std::to_string(10000000 + i), i);
        l.display_name = "参加者" + std::to_string(i);
        l.title = "Guest";
        layers.push_back(std::move(l));
    }
    NamecardSettings s;
    s.name_bg = true;
    uint64_t renders = 0, lookups = 0;
    for (auto _ : state) {
        NamecardCache cache;
        for (int tick = 0; tick < 300; ++tick)
            benchmark::DoNotOptimize(render_namecards(layers, s, &rasterizer(), cache, false, 1280, NamecardPath::gpu));
        renders += cache.renders;
        lookups += 300 * layers.size();
    }
    state.counters["hit_rate"] = 1.0 - static_cast<double>(renders) / static_cast<double>(lookups);
    state.counters["steady_renders"] = static_cast<double>(renders) / state.iterations() - layers.size();
}
BENCHMARK(BM_CacheOverTicks)->Unit(benchmark::kMillisecond);

// What "photo-save" does for a 1920 x 1080 canvas: conversion, PNG encode and the atomic write.
void BM_PhotoSave1080p(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / "mirun-bench-photos";
    base::env::set_value("MIRUN_PHOTO_DIR", dir.string());
    auto st = SharedState::create();
    base::VideoFrame f{std::vector<uint8_t>(size_t{1920} * 1080 * 4), 1920, 1080, base::kFormatBgra};
    for (size_t i = 0; i < f.data.size(); i += 4) {  // a few flat layers over a transparent canvas
        const size_t px = i / 4, x = px % 1920, y = px / 1920;
        if (x < 300 || y < 200) continue;
        f.data[i] = static_cast<uint8_t>(x * 255 / 1920), f.data[i + 1] = static_cast<uint8_t>(y * 255 / 1080);
        f.data[i + 2] = 128, f.data[i + 3] = 255;
    }
    for (auto _ : state) save_photo(*st, f, true);
    std::filesystem::remove_all(dir);
    base::env::unset_value("MIRUN_PHOTO_DIR");
}
BENCHMARK(BM_PhotoSave1080p)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace mirun::app

BENCHMARK_MAIN();
