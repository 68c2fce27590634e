// Encode and decode cost per frame of the send and receive pipelines at 720p and at the
// alpha-packed 1280x1440, with the moving test pattern as content.
#include <benchmark/benchmark.h>

#include "app/net/media/publish_synthetic.hpp"
#include "encode/codec.hpp"

namespace {

using mirun::app::net::synthetic_pattern_frame;
using mirun::encode::Decoder;
using mirun::encode::Encoder;

void BM_EncodeFrame(benchmark::State& st) {
    const auto w = uint32_t(st.range(0)), h = uint32_t(st.range(1));
    auto enc = Encoder::create(w, h, "rgba", w, h, 30, false, 4'000'000);
    if (!enc) {
        st.SkipWithError("no encoder");
        return;
    }
    std::vector<std::vector<uint8_t>> frames;
    for (uint64_t i = 0; i < 30; ++i) frames.push_back(synthetic_pattern_frame(i * 7, w, h));
    size_t i = 0;
    for (auto _ : st) benchmark::DoNotOptimize(enc->push(frames[i++ % frames.size()]));
}
BENCHMARK(BM_EncodeFrame)->Args({1280, 720})->Args({1280, 1440})->Unit(benchmark::kMillisecond);

void BM_DecodeFrame(benchmark::State& st) {
    const auto w = uint32_t(st.range(0)), h = uint32_t(st.range(1));
    auto enc = Encoder::create(w, h, "rgba", w, h, 30, false, 4'000'000);
    if (!enc) {
        st.SkipWithError("no encoder");
        return;
    }
    std::vector<mirun::encode::AccessUnit> units;
    for (uint64_t i = 0; i < 60; ++i)
        for (auto& au : enc->push(synthetic_pattern_frame(i * 7, w, h))) units.push_back(au);
    auto dec = Decoder::create(nullptr, true);
    size_t i = 0;
    for (auto _ : st) {
        // Start over at the IDR once the stream is used up.
        if (i == units.size()) {
            i = 0;
            dec = Decoder::create(nullptr, true);
        }
        benchmark::DoNotOptimize(dec->decode_sw(units[i++].view()));
    }
}
BENCHMARK(BM_DecodeFrame)->Args({1280, 720})->Args({1280, 1440})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
