// Room items: a full 64-frame item through Base64 decoding and the frame store, and the
// compositor's per-tick advance with eight animated items.
#include <benchmark/benchmark.h>

#include "app/pictures/picture_checks.hpp"
#include "app/room_items/room_items.hpp"
#include "app/state/state.hpp"

namespace {

using namespace mirun::app;

// 256 x 256 RGBA, the largest frame the page sends.
const std::string& full_frame_b64() {
    static const std::string s = [] {
        // Integer division gives 87381 * 4 = 349524 characters for the first 262143 bytes. The
        // padded group appended next holds the one byte left, so the text decodes to exactly 256 *
        // 256 * 4 = 262144 bytes.
        std::string out(262144 / 3 * 4, 'Q');
        out += "QQ==";
        return out;
    }();
    return s;
}

void BM_DecodeFrame(benchmark::State& state) {
    for (auto _ : state) {
        auto px = pictures::decode_base64(full_frame_b64());
        benchmark::DoNotOptimize(px);
    }
    // Counts the Base64 text, 349528 characters per iteration, not the smaller decoded frame.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(full_frame_b64().size()));
}
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMillisecond);

void BM_FullItem64Frames(benchmark::State& state) {
    auto st = SharedState::create();
    const std::string name = "item:A:0";
    for (auto _ : state) {
        // Removing the item and accepting it anew stays outside the timing, so an iteration
        // measures only the decoding and storing of frames 0 to 63.
        state.PauseTiming();
        room_items::remove_room_item(*st, name);
        room_items::accept_room_item(*st, name, "data:image/gif;base64,R0lGODlh", std::nullopt);
        state.ResumeTiming();
        for (uint32_t i = 0; i < 64; ++i) {
            auto px = pictures::decode_base64(full_frame_b64());
            auto r = room_items::put_room_item_frame_impl(*st, name, i, 64, 100, std::move(*px), 256, 256, nullptr);
            benchmark::DoNotOptimize(r);
        }
    }
}
BENCHMARK(BM_FullItem64Frames)->Unit(benchmark::kMillisecond);

void BM_AdvanceEightItems(benchmark::State& state) {
    auto st = SharedState::create();
    // Untimed setup: eight items of 64 frames at 256 KiB each hand 128 MiB of pixels to the store
    // before the loop starts.
    for (int n = 0; n < 8; ++n) {
        const std::string name = room_items::room_item_name("owner" + std::to_string(n), 0);
        room_items::accept_room_item(*st, name, "data:image/gif;base64,R0lGODlh", std::nullopt);
        for (uint32_t i = 0; i < 64; ++i)
            (void)room_items::put_room_item_frame_impl(*st, name, i, 64, 20, std::vector<uint8_t>(262144), 256, 256, nullptr);
    }
    // Each iteration advances the same state further; nothing is rewound between them.
    for (auto _ : state) room_items::advance_room_item_frames(*st, 16);
}
BENCHMARK(BM_AdvanceEightItems)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
