// Encode and decode cost per frame of the send and receive pipelines at 720p and at the
// alpha-packed 1280x1440, with the moving test pattern as content; and the encoder's input of a
// packed frame, made from the canvas first or in the one pass that converts it.
#include <benchmark/benchmark.h>

#include "app/net/media/publish_synthetic.hpp"
#include "encode/codec.hpp"
#include "encode/codec/bgra_to_i420.hpp"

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

// 1280 x 720 canvas with alpha to the packed frame's 4:2:0 planes: packed first, then converted
// (one_pass 0), or converted as it is packed (1).
void BM_PackedInput(benchmark::State& st) {
    const bool one_pass = st.range(0) != 0;
    const uint32_t w = 1280, h = 720;
    auto canvas = synthetic_pattern_frame(3, w, h);
    for (size_t p = 3; p < canvas.size(); p += 4) canvas[p] = static_cast<uint8_t>(p / 4 % 1280 < 400 ? 0 : 255);
    std::vector<uint8_t> packed(canvas.size() * 2), y(size_t{w} * h * 2), u(y.size() / 4), v(y.size() / 4);
    const mirun::encode::I420Planes planes{y.data(), u.data(), v.data(), int(w), int(w / 2), int(w / 2)};
    const size_t row = size_t{w} * 4;
    for (auto _ : st) {
        if (one_pass) {
            mirun::encode::packed_to_i420(canvas.data(), row, false, w, h, planes);
        } else {
            for (uint32_t r = 0; r < h; ++r)
                mirun::encode::pack_alpha_row(canvas.data() + r * row, w, packed.data() + r * row, packed.data() + (h + r) * row);
            mirun::encode::bgra_to_i420(packed.data(), row, false, w, 2 * h, planes);
        }
        benchmark::DoNotOptimize(y.data());
    }
}
BENCHMARK(BM_PackedInput)->ArgName("one_pass")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
