// The per-frame cost of the compose-lock crop on the send side: the pixel crop under its lock and
// the cut of a BGRA frame, against one memcpy of the same number of bytes into a fresh buffer.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "app/layout/source_crop.hpp"
#include "encode/frame_crop.hpp"

namespace {

using mirun::app::NormRect;
using mirun::app::SendCrop;
using mirun::app::layout::PixelCrop;
using mirun::app::layout::to_pixel_crop;
using mirun::encode::crop_frame_4ch;

// The union of two typical reports with its margin.
const SendCrop kCrop{NormRect{0.18f, 0.08f, 0.54f, 0.74f}, {0, 0, 0, 0}};

void BM_ToPixelCrop(benchmark::State& st) {
    const auto w = uint32_t(st.range(0)), h = uint32_t(st.range(1));
    SendCrop crop = kCrop;
    for (auto _ : st) {
        benchmark::DoNotOptimize(crop);
        benchmark::DoNotOptimize(to_pixel_crop(crop, w, h));
    }
}
BENCHMARK(BM_ToPixelCrop)->Args({1280, 720})->Args({1920, 1080});

void BM_CropFrame4ch(benchmark::State& st) {
    const auto w = uint32_t(st.range(0)), h = uint32_t(st.range(1));
    const std::vector<uint8_t> frame(size_t(w) * h * 4, 0x5a);
    for (auto _ : st) {
        const auto c = to_pixel_crop(kCrop, w, h);
        auto out = crop_frame_4ch(frame, w, h, *c);
        benchmark::DoNotOptimize(out.data());
    }
    const auto c = *to_pixel_crop(kCrop, w, h);
    st.SetBytesProcessed(int64_t(st.iterations()) * c.w * c.h * 4);
}
BENCHMARK(BM_CropFrame4ch)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

void BM_MemcpyCroppedBytes(benchmark::State& st) {
    const auto w = uint32_t(st.range(0)), h = uint32_t(st.range(1));
    const std::vector<uint8_t> frame(size_t(w) * h * 4, 0x5a);
    const auto c = *to_pixel_crop(kCrop, w, h);
    const size_t n = size_t(c.w) * c.h * 4;
    for (auto _ : st) {
        std::unique_ptr<uint8_t[]> out(new uint8_t[n]);
        std::memcpy(out.get(), frame.data(), n);
        benchmark::DoNotOptimize(out.get());
    }
    st.SetBytesProcessed(int64_t(st.iterations()) * n);
}
BENCHMARK(BM_MemcpyCroppedBytes)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
