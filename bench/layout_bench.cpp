// Shared layout: the host snapshot built, sent as text and applied by a newcomer, one display-size
// pass of a room where nothing moves, and the per-room layout memory saved as the room's file grows.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/layout/display_size.hpp"
#include "app/layout/layout_memory.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/snapshot.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"

namespace {

using namespace mirun;
using namespace mirun::app;
using nlohmann::json;

// Eight hex digits: i = 0 gives "10000000" and i = 1000 gives "100003e8". With the small indexes
// used here no id equals the host's "00000001".
std::string peer_id(int i) { return fmt::format("{:08x}", 0x10000000 + i); }

// A host with its own camera, `people` other participants and `items` room items.
std::shared_ptr<SharedState> host_room(int people, int items) {
    auto st = SharedState::create();
    *st->session.my_user_id.lock() = "00000001";
    *st->capture.own_layer_name.lock() = "Camera 1";
    // The same id as my_user_id above, which makes this state the host of its own room.
    st->layout.layout_host.lock()->host_id = "00000001";
    auto layers = st->layers.lock();
    layers->push_back(default_layer(LayerKind::spout_sender, "Camera 1", 0));
    // The third argument is the number of layers already there, so the camera is 0, the peers run
    // from 1 to `people`, and the items follow without a gap.
    for (int i = 0; i < people; ++i)
        layers->push_back(default_layer(LayerKind::peer, peer_layer_name(peer_id(i)), layers->size()));
    // Owners cycle through the first eight peer ids whatever `people` is, while i keeps the names
    // distinct: i = 9 gives "item:10000001:9".
    for (int i = 0; i < items; ++i)
        layers->push_back(default_layer(LayerKind::item, fmt::format("item:{}:{}", peer_id(i % 8), i), layers->size()));
    return st;
}

void BM_SnapshotRoundTrip(benchmark::State& state) {
    base::log::set_filter("warn");
    auto host = host_room(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    auto guest = SharedState::create();
    *guest->session.my_user_id.lock() = peer_id(0);
    guest->layout.layout_host.lock()->host_id = "00000001";
    {
        // The guest is peer 0, so it skips a peer layer for itself and gets one for the host. With
        // Args({8, 8}) it starts with 7 + 1 = 8 layers against the host's 1 + 8 + 8 = 17.
        auto layers = guest->layers.lock();
        for (int i = 0; i < state.range(0); ++i)
            if (i != 0) layers->push_back(default_layer(LayerKind::peer, peer_layer_name(peer_id(i)), layers->size()));
        layers->push_back(default_layer(LayerKind::peer, peer_layer_name("00000001"), layers->size()));
    }
    size_t bytes = 0;
    for (auto _ : state) {
        auto snap = layout::build_layout_snapshot(*host);
        // Moving the layers out is fine because each iteration builds a fresh snapshot.
        json m{{"type", "snapshot"}, {"to", peer_id(0)}, {"hostId", "00000001"}, {"mode", snap->mode},
               {"order", snap->order}, {"layers", std::move(snap->layers)}};
        const std::string text = signal::to_outgoing_text(m);
        bytes = text.size();
        json received = json::parse(text);
        // Added after parsing because the sent text names no sender, so the bytes counter leaves
        // it out.
        received["from"] = "00000001";
        layout::handle_layout_message(*guest, received);
        benchmark::ClobberMemory();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SnapshotRoundTrip)->Args({8, 8})->Unit(benchmark::kMicrosecond);

// What the display-size task does every interval: the reports of every peer layer, then those due.
// Nothing moves, so after the first pass no message is due ("messages" stays 0).
void BM_DispsizeIdlePass(benchmark::State& state) {
    auto host = host_room(static_cast<int>(state.range(0)), 0);
    layout::DispsizeMemory memory;
    const CanvasSize canvas{1280, 720};
    // The layers stay locked for the whole pass, take_due included. A layer without a report is
    // left out.
    auto pass = [&] {
        std::vector<layout::DispsizeReport> reports;
        auto layers = host->layers.lock();
        for (const auto& l : *layers)
            if (auto r = layout::reported_layer_entry(l, canvas)) reports.push_back(std::move(*r));
        return memory.take_due(reports).size();
    };
    // Run before the timed loop, so the reports due at the start are used up here and the loop
    // measures the steady state.
    const size_t first = pass();
    size_t messages = 0;
    for (auto _ : state) messages += pass();
    state.counters["first_pass"] = static_cast<double>(first);
    state.counters["messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_DispsizeIdlePass)->Arg(8)->Unit(benchmark::kMicrosecond);

// Each save reads the room's file, merges the snapshot into it and writes it back atomically.
void BM_RememberRoomLayout(benchmark::State& state) {
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("mirun-bench-{}", ::getpid());
    std::filesystem::create_directories(dir);
    // Has to be set before the room's path is first asked for, so that the file lands in the
    // directory removed at the end.
    base::env::set_value("LOCALAPPDATA", dir.string());
    base::log::set_filter("warn");
    auto host = host_room(7, 0);
    host->diag.session_log.lock()->room = "BENCH1";
    {
        // Lists the host and the seven peers that host_room(7, 0) made layers for. The block
        // releases the lock before the timed saves.
        auto lh = host->layout.layout_host.lock();
        lh->restore_seen.insert("00000001");
        for (int i = 0; i < 7; ++i) lh->restore_seen.insert(peer_id(i));
    }
    layout::LayoutMemory past;
    for (int i = 0; i < state.range(0); ++i) {
        // Ids start at index 1000, clear of the room's 0 to 6, so these remembered people never
        // coincide with anyone present.
        const std::string id = peer_id(1000 + i);
        past.people[id] = json{{"nx", 0.1}, {"ny", 0.2}, {"nw", 0.3}, {"nh", 0.4}, {"circleMode", true},
                               {"borderWidth", 3.0}, {"bgColor", "#112233"}, {"avatarScale", 1.0}};
        past.order.push_back(id);
    }
    (void)base::write_file_atomic(*layout::layout_memory_path("BENCH1"), layout::layout_memory_text(past));
    for (auto _ : state) layout::remember_room_layout(*host);
    // Read after the loop, so it is the size of the merged file, and before remove_all deletes it.
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(*layout::layout_memory_path("BENCH1")));
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RememberRoomLayout)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
