// Software encode and decode per frame, and the Annex-B splitter on a large access unit.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

#include "base/log.hpp"
#include "encode/annexb.hpp"
#include "encode/codec.hpp"

namespace {

using namespace mirun::encode;

// A picture with detail and motion: a gradient with noisy blocks that drift each frame.
Bytes test_frame(uint32_t w, uint32_t h, int t) {
    Bytes out(size_t(w) * h * 4);
    // The fixed seed gives every frame the same sequence of draws. Each block takes the same
    // number of them whatever t is, so it keeps its noise and base position from frame to frame
    // and only t moves it.
    std::mt19937 rng(1234);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &out[(size_t(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x + t * 3);
            p[1] = static_cast<uint8_t>(y + t);
            p[2] = static_cast<uint8_t>((x ^ y) + t * 2);
            p[3] = 255;
        }
    for (int b = 0; b < 40; ++b) {
        // The outer modulo wraps a drifting block and keeps its 32 pixels inside the picture, so w
        // and h must be above 32. With w = 1280, a base of 1100 at t = 40 gives 1260 % 1248 = 12.
        uint32_t bx = (rng() % w + t * 4) % (w - 32), by = (rng() % h + t * 2) % (h - 32);
        for (uint32_t y = by; y < by + 32; ++y)
            for (uint32_t x = bx; x < bx + 32; ++x)
                for (int c = 0; c < 3; ++c) out[(size_t(y) * w + x) * 4 + c] = static_cast<uint8_t>(rng());
    }
    return out;
}

// Frames are made up front so that drawing them stays out of the measured time.
std::vector<Bytes> test_frames(uint32_t w, uint32_t h, int n) {
    std::vector<Bytes> frames;
    for (int i = 0; i < n; ++i) frames.push_back(test_frame(w, h, i));
    return frames;
}

// Encodes the frames in turn for as long as the benchmark runs, counting what comes out.
template <class Push>
void encode_frames(benchmark::State& state, const std::vector<Bytes>& frames, Push push) {
    // The index runs on past the last frame and wraps, so the encoder meets a jump back to frame 0
    // after each round.
    size_t i = 0, bytes = 0;
    for (auto _ : state) {
        auto aus = push(frames[i++ % frames.size()]);
        for (auto& au : aus) bytes += au.size();
        benchmark::DoNotOptimize(aus);
    }
    // Averaged over pushed frames, not over access units that came out: 1,000,000 bytes from 100
    // pushes show as 80 kbit.
    state.counters["kbit_per_frame"] = benchmark::Counter(double(bytes) * 8 / 1000 / double(state.iterations()));
}

void BM_EncodeSoftware(benchmark::State& state) {
    mirun::base::log::set_filter("warn");
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    auto frames = test_frames(w, h, 30);
    auto enc = Encoder::create(w, h, "bgra", w, h, 30, false, 4'000'000);
    if (!enc) {
        state.SkipWithError(enc.error().message().c_str());
        return;
    }
    encode_frames(state, frames, [&](const Bytes& f) { return enc->push(f); });
}
BENCHMARK(BM_EncodeSoftware)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

// What a room sends: a still avatar on a clear ground with a block moving over it, packed with its
// transparency into a picture twice the height.
void BM_EncodePackedSoftware(benchmark::State& state) {
    mirun::base::log::set_filter("warn");
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    // A quarter of the shorter side, 180 pixels at 1280 x 720, is the edge of the moving block.
    const uint32_t u = std::min(w, h) / 4;
    std::vector<Bytes> frames;
    for (int t = 0; t < 60; ++t) {
        Bytes f(size_t(w) * h * 4, 0);
        // At 1280 x 720 the avatar fills columns 320 to 959 from row 90 down. Everything else
        // keeps the zero alpha the buffer started with.
        for (uint32_t y = h / 8; y < h; ++y)
            for (uint32_t x = w / 4; x < w * 3 / 4; ++x) {
                uint8_t* p = &f[(size_t(y) * w + x) * 4];
                p[0] = static_cast<uint8_t>(x), p[1] = static_cast<uint8_t>(y), p[2] = static_cast<uint8_t>(x + y), p[3] = 255;
            }
        // The block moves 8 pixels a frame along the top rows and is opaque white. The modulo
        // keeps its right edge within the row; at 1280 wide, frame 59 puts it at 472, well before
        // the wrap at 1100.
        const uint32_t bx = (t * 8) % (w - u);
        for (uint32_t y = 0; y < u; ++y) std::fill_n(&f[(size_t(y) * w + bx) * 4], u * 4, uint8_t{255});
        frames.push_back(std::move(f));
    }
    // The encoder is sized for the packed picture, 1280 x 1440 here, while the frames pushed stay
    // at 1280 x 720.
    auto enc = Encoder::create(w, h * 2, "bgra", w, h * 2, 30, false, 1'500'000);
    if (!enc) {
        state.SkipWithError(enc.error().message().c_str());
        return;
    }
    encode_frames(state, frames, [&](const Bytes& f) { return enc->push_packing(f); });
}
BENCHMARK(BM_EncodePackedSoftware)->Args({1280, 720})->Unit(benchmark::kMillisecond);

void BM_DecodeSoftware(benchmark::State& state) {
    mirun::base::log::set_filter("warn");
    const auto w = static_cast<uint32_t>(state.range(0)), h = static_cast<uint32_t>(state.range(1));
    auto enc = Encoder::create(w, h, "bgra", w, h, 30, false, 4'000'000);
    if (!enc) {
        state.SkipWithError(enc.error().message().c_str());
        return;
    }
    // All encoding happens before the timed loop, which then replays these units in order; the
    // wrap uses the number of units collected, not the number of frames.
    std::vector<AccessUnit> aus;
    for (auto& f : test_frames(w, h, 60))
        for (auto& au : enc->push(f)) aus.push_back(au);
    auto dec = Decoder::create(nullptr, true);
    size_t i = 0;
    for (auto _ : state) {
        auto pics = dec->decode_sw(aus[i++ % aus.size()].view());  // wraps onto the IDR at 0
        benchmark::DoNotOptimize(pics);
    }
}
BENCHMARK(BM_DecodeSoftware)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_AnnexbSplit(benchmark::State& state) {
    // One 8 MB slice followed by the next unit's start, fed in 4 KiB pieces.
    Bytes stream = {0, 0, 0, 1, 0x65, 0x88};
    // Filler bytes run from 1 to 255, never 0, so no start code can appear by chance inside the
    // slice and split it.
    std::mt19937 rng(5);
    while (stream.size() < 8'000'000) stream.push_back(static_cast<uint8_t>(1 + rng() % 255));
    // The following start code is what shows the splitter that the big slice has ended. Nothing
    // follows this second unit, so just one is expected out.
    const Bytes next = {0, 0, 0, 1, 0x41, 0x9A, 0x10};
    stream.insert(stream.end(), next.begin(), next.end());
    constexpr size_t kPiece = 4096;
    for (auto _ : state) {
        // A new splitter each time, so the unfinished second unit of one pass does not leak into
        // the next.
        AnnexbSplitter splitter;
        size_t units = 0;
        // The stream is 8,000,007 bytes, so the last of its 1954 pieces holds just 519; the min
        // keeps subspan within bounds.
        for (size_t at = 0; at < stream.size(); at += kPiece)
            units += splitter.push(ByteView(stream).subspan(at, std::min(kPiece, stream.size() - at))).size();
        if (units != 1) state.SkipWithError("expected one access unit");
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_AnnexbSplit)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
