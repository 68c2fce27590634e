// Signalling: parsing received texts, the outgoing sorted-key text, and the room service's relay rate.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/log.hpp"
#include "signal/client.hpp"
#include "signal/test_net.hpp"
#include "signal/test_support.hpp"

namespace {

using namespace mirun::signal;

// The text is parsed afresh in each iteration because the parsed value is moved into
// event_from_parsed. Callers must pass text that parses, since the result is dereferenced straight
// away.
void parse_and_classify(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        auto parsed = parse_json_text(text);
        auto ev = event_from_parsed(std::move(*parsed));
        benchmark::DoNotOptimize(ev);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ParseNamecard(benchmark::State& state) {
    parse_and_classify(state, R"({"alphaPack":true,"color":"#7FFFD4","from":"0a1b2c3d","name":"配信者","nh":1080,"nw":1920,"sourceType":"camera","title":"","type":"namecard"})");
}
BENCHMARK(BM_ParseNamecard);

void BM_ParseOffer8K(benchmark::State& state) {
    // Whole 57-byte lines are added until 8192 is reached, so the text ends at 144 lines, 8208
    // bytes. The JSON dump escapes every line end, which gives the parser escapes to undo.
    std::string sdp;
    while (sdp.size() < 8192) sdp += "a=candidate:1 1 UDP 2122260223 127.0.0.1 54321 typ host\r\n";
    parse_and_classify(state, Json{{"type", "offer"}, {"from", "0a1b2c3d"}, {"sdp", sdp}}.dump());
}
BENCHMARK(BM_ParseOffer8K);

void BM_ParseImage400K(benchmark::State& state) {
    std::string img = "data:image/png;base64," + std::string(400 * 1024, 'A');
    parse_and_classify(state, Json{{"type", "roombg-offer"}, {"from", "0a1b2c3d"}, {"img", img}, {"name", "n"}}.dump());
}
BENCHMARK(BM_ParseImage400K);

void BM_DumpSortedKeys(benchmark::State& state) {
    // Built once outside the loop, so only the conversion to text is timed.
    Json m = {{"type", "layout"}, {"rev", 12}, {"layers", Json::array()}};
    for (int i = 0; i < 8; ++i)
        m["layers"].push_back({{"name", "peer:0000000" + std::to_string(i)}, {"x", 0.1 * i}, {"y", 0.5}, {"w", 0.25},
                               {"h", 0.25}, {"z", i}, {"visible", true}, {"flip", false}});
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = to_outgoing_text(m);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DumpSortedKeys);

// One member broadcasts; the other seven each receive every message through the local service.
void BM_RoomServiceRelay8(benchmark::State& state) {
    setenv("MIRUN_LOG", "warn", 1);
    mirun::base::log::set_filter("warn");
    // The service binary is expected one folder above the one that holds this benchmark's
    // executable.
    auto binary = std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "mirun-room-service";
    testing::RoomServiceProcess service({}, binary);
    testing::Net net;
    std::vector<SignalConnection> members;
    for (int i = 0; i < 8; ++i) {
        auto c = net.connect(SignalConfig{service.base(), "BENCH2", "0000000" + std::to_string(i)});
        if (!c) {
            state.SkipWithError(c.error().to_string().c_str());
            return;
        }
        members.push_back(std::move(*c));
    }
    // Counts only Speaking events and skips whatever else arrives. The ten seconds apply to each
    // wait, not to the whole batch, and false means that one wait ended without an event.
    auto drain_until = [&](SignalConnection& m, int count) {
        int got = 0;
        while (got < count) {
            auto ev = m.events.recv_for(std::chrono::seconds(10));
            if (!ev) return false;
            if (auto* s = ev->server(); s && std::holds_alternative<msg::Speaking>(*s)) ++got;
        }
        return true;
    };
    const int batch = 200;
    for (auto _ : state) {
        // Send results are dropped: a message that gets lost shows up as a stalled relay below.
        // Each receiver is drained of exactly 200 messages, so none of a batch is left over for
        // the next iteration.
        for (int i = 0; i < batch; ++i) (void)members[0].client.send_speaking(i % 2 == 0);
        for (int r = 1; r < 8; ++r) {
            if (!drain_until(members[r], batch)) {
                state.SkipWithError("relay stalled");
                return;
            }
        }
    }
    // Items are deliveries, not sends: 200 messages to seven receivers make 1400 per iteration.
    state.SetItemsProcessed(state.iterations() * batch * 7);
}
// Wall time is used because the relaying happens in another process, which this thread's CPU time
// would not show.
BENCHMARK(BM_RoomServiceRelay8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
