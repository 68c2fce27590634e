// Transport figures: connect time on loopback, the per-packet receive path, and one access unit
// written to seven connections with its one-way latency to the assembled unit.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "rtc/receive.hpp"
#include "rtc/rtc_test_support.hpp"

using namespace mirun::rtc;
using namespace mirun::rtc::testing;
using namespace std::chrono_literals;

namespace {

Bytes synthetic_au(size_t bytes, bool idr) {
    std::vector<uint8_t> v{0, 0, 0, 1, static_cast<uint8_t>(idr ? 0x65 : 0x41)};
    v.resize(bytes + 5, 0x5A);
    return std::make_shared<const std::vector<uint8_t>>(std::move(v));
}

// From connect_to until both sides are connected with both channels open. The stack is prepared
// first, as the program prepares it at start. Polled every millisecond: the figure is the
// connect, not the poll.
void BM_ConnectLoopback(benchmark::State& state) {
    prepare_rtc_stack();
    int round = 0;
    std::vector<double> ms;
    for (auto _ : state) {
        Net net;
        std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round++);
        Side& sa = net.add(a);
        net.add(b);
        auto t0 = std::chrono::steady_clock::now();
        net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await sa.rtc.connect_to(b); });
        const auto end = t0 + 30s;
        bool ok = false;
        while (!ok && std::chrono::steady_clock::now() < end) {
            ok = net.run([&]() -> Task<bool> { co_return net.connected(a, b) && net.connected(b, a); });
            if (!ok) std::this_thread::sleep_for(1ms);
        }
        auto dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (!ok) state.SkipWithError("no connection");
        state.SetIterationTime(dt);
        ms.push_back(dt * 1000);
    }
    if (ms.empty()) return;
    state.counters["first_ms"] = ms.front();
    std::sort(ms.begin(), ms.end());
    state.counters["median_ms"] = ms[ms.size() / 2];
}
BENCHMARK(BM_ConnectLoopback)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// Reorder, depacketise and assemble: 1200-byte FU-A fragments, ten to a unit.
void BM_ReceivePerPacket(benchmark::State& state) {
    auto [tx, rx] = mirun::base::make_channel<RemoteAccessUnit>();
    VideoReceiver recv("peer", PliSender{"peer", std::nullopt, [] { return std::optional<std::string>(); }}, tx,
                       Clock::now());
    std::vector<uint8_t> frag(1202, 0x33);
    uint16_t seq = 0;
    uint32_t ts = 0;
    int i = 0;
    auto now = Clock::now();
    for (auto _ : state) {
        int k = i % 10;
        frag[0] = 0x7C;
        frag[1] = static_cast<uint8_t>(0x05 | (k == 0 ? 0x80 : 0) | (k == 9 ? 0x40 : 0));
        RtpPacket p{seq++, ts, 1, k == 9, frag};
        if (k == 9) ts += 3000, now += 8ms;  // stays under the per-second unit limit
        recv.on_packet(std::move(p), now);
        if (k == 9) rx.try_recv();
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceivePerPacket);

// One 20 KB unit to one and to seven connected peers; latency_ms is the mean one-way latency
// from write_sample until every peer holds the assembled unit.
void BM_WriteSamplePeers(benchmark::State& state) {
    Net net;
    Side& src = net.add("src");
    std::vector<Side*> peers;
    for (int i = 0; i < state.range(0); ++i) peers.push_back(&net.add("p" + std::to_string(i)));
    for (auto* p : peers) net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await src.rtc.connect_to(p->id); });
    bool ok = net.wait_for([&] {
        for (auto* p : peers)
            if (!net.connected("src", p->id) || !net.connected(p->id, "src")) return false;
        return true;
    }, 60s);
    if (!ok) {
        state.SkipWithError("peers did not connect");
        return;
    }
    // Warm up: the first units open the receive tracks.
    for (int i = 0; i < 10; ++i) {
        src.rtc.write_sample(synthetic_au(20000, i == 0), 33ms);
        std::this_thread::sleep_for(33ms);
    }
    std::this_thread::sleep_for(500ms);
    for (auto* p : peers)
        while (p->rx->remote_video.try_recv()) {
        }
    double latency_sum = 0, write_sum = 0;
    int64_t n = 0;
    for (auto _ : state) {
        auto au = synthetic_au(20000, false);
        auto t0 = std::chrono::steady_clock::now();
        src.rtc.write_sample(au, 33ms);
        auto t1 = std::chrono::steady_clock::now();
        for (auto* p : peers) p->rx->remote_video.recv_for(2s);
        auto t2 = std::chrono::steady_clock::now();
        write_sum += std::chrono::duration<double, std::micro>(t1 - t0).count();
        latency_sum += std::chrono::duration<double, std::milli>(t2 - t0).count();
        ++n;
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
        std::this_thread::sleep_for(20ms);
    }
    state.counters["write_us"] = write_sum / n;
    state.counters["latency_ms"] = latency_sum / n;
}
BENCHMARK(BM_WriteSamplePeers)->Arg(1)->Arg(7)->UseManualTime()->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
