// The compositor's room-background work with a full video cache: 25 sparse files of 8 MiB, the
// whole 209,715,200-byte bound, in bgvideo/. The twice-a-second check lists that folder; the frame
// pick runs on every tick.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "app/config/config.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/room_bg/video_play.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"

namespace {

using namespace mirun::app;
namespace fs = std::filesystem;

constexpr int kFiles = 25;
constexpr uint64_t kFileBytes = room_bg::kVideoCacheMaxBytes / kFiles;

struct FullCache {
    testing::TempDataDir data;
    std::string first_hash;
    FullCache() {
        mirun::base::env::set_value("MIRUN_ROOMBG", "1");
        mirun::base::env::set_value("MIRUN_ROOMBG_VIDEO", "1");
        const fs::path dir = *room_bg::video_cache_dir();
        for (int i = 0; i < kFiles; ++i) {
            const std::string seed = "bench video " + std::to_string(i);
            const std::string hash = room_bg::video_hash_hex({reinterpret_cast<const uint8_t*>(seed.data()), seed.size()});
            if (i == 0) first_hash = hash;
            const int fd = ::open((dir / (hash + ".mp4")).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
            if (fd < 0 || ::ftruncate(fd, off_t(kFileBytes)) != 0) std::abort();
            ::close(fd);
        }
    }
};

FullCache& cache() {
    static FullCache c;
    return c;
}

void report_cache(benchmark::State& state, const std::shared_ptr<SharedState>& st) {
    state.counters["cached"] = double(st->room_bg.roombg_video.lock()->cached);
    uint64_t bytes = 0;
    for (const auto& e : room_bg::list_video_cache(*room_bg::video_cache_dir())) bytes += e.size;
    state.counters["cache_bytes"] = double(bytes);
}

// Nothing selected: the check still counts the cache for the status.
void BM_VideoCheckIdle(benchmark::State& state) {
    cache();
    auto st = SharedState::create();
    for (auto _ : state) room_bg::roombg_video_tick(st);
    report_cache(state, st);
}
BENCHMARK(BM_VideoCheckIdle)->Unit(benchmark::kMicrosecond);

// One cached video selected and already playing: the check confirms it and starts nothing.
void BM_VideoCheckPlaying(benchmark::State& state) {
    cache();
    auto st = SharedState::create();
    *st->session.my_user_id.lock() = "owner";
    *st->room_bg.roombg_current.lock() = "owner";
    *st->room_bg.roombg_shown.lock() = ShownRoomBg{"owner", "1", "", RoomBgVideoInfo{cache().first_hash, kFileBytes, 1920, 1080, 10000}};
    st->room_bg.roombg_video.lock()->playing_hash = cache().first_hash;
    const uint64_t epoch = st->room_bg.roombg_player_epoch.load();
    for (auto _ : state) room_bg::roombg_video_tick(st);
    if (st->room_bg.roombg_player_epoch.load() != epoch) state.SkipWithError("the check restarted the player");
    report_cache(state, st);
}
BENCHMARK(BM_VideoCheckPlaying)->Unit(benchmark::kMicrosecond);

// Every tick: the flag and the one-frame slot, with a 1080p frame in it.
void BM_FramePick(benchmark::State& state) {
    cache();
    auto st = SharedState::create();
    mirun::encode::BgFrame f;
    f.width = 1920;
    f.height = 1080;
    f.pixels = std::make_shared<std::vector<uint8_t>>(size_t(1920) * 1080 * 4);
    *st->room_bg.roombg_video_frame.lock() = std::move(f);
    for (auto _ : state) {
        auto frame = config::roombg_video_enabled() ? st->room_bg.roombg_video_frame.snapshot() : std::nullopt;
        benchmark::DoNotOptimize(frame);
    }
}
BENCHMARK(BM_FramePick)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
