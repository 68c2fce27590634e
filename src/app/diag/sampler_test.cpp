/*
 * Drives DiagSampler and its two helper functions with hand-made instants instead of waiting for
 * real time. Recorders fill the process-wide stores, a fixture system supplies /proc/stat, and
 * each step is checked through the timeline texts and the DiagLoad store. The order inside a
 * window matters: record first, move the CPU figures on, then step at the instant that closes the
 * window. Expected texts are compared whole, so a changed wording or rounding shows up here.
 */
#include "app/diag/sampler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "rtc/receive.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> lines_of(base::Locked<SessionLog>& log) {
    std::vector<std::string> out;
    for (const auto& [_, t] : log.lock()->timeline) out.push_back(t);
    return out;
}

// Holds what SamplerInputs points to, so it has to outlive the sampler made from it. The
// diagnostic stores are process-wide, hence the reset both before and after each test. `jiffies`
// starts at 1000 to match the idle count that SetUp writes.
struct SamplerFixture : ::testing::Test {
    std::atomic<bool> vcam{false}, active{true};
    base::Locked<SessionLog> log;
    std::shared_ptr<platform::system::FixtureSystem> sys = std::make_shared<platform::system::FixtureSystem>();
    uint64_t jiffies = 1000;

    void SetUp() override {
        diag_reset();
        sys->files["/proc/stat"] = "cpu  0 0 0 1000 0 0 0 0\n";
    }
    void TearDown() override { diag_reset(); }
    // Each window: a quarter of the machine busy.
    void advance_cpu() {
        // The counters are cumulative, so the load lies in the difference between two reads. The
        // first call gives user 100 and idle 1300 against 0 and 1000 before: 100 of 400 new
        // jiffies are busy, 25%.
        jiffies += 400;
        sys->files["/proc/stat"] = fmt::format("cpu  {} 0 0 {} 0 0 0 0\n", (jiffies - 1000) / 4, 1000 + (jiffies - 1000) * 3 / 4);
    }
    DiagSampler make() {
        // The owner may be null because the fixture itself keeps the flags and the log alive.
        return DiagSampler(SamplerInputs{nullptr, &vcam, &active, &log}, *open_perf_query(sys), {}, false);
    }
};

TEST_F(SamplerFixture, WindowsOfTenSecondsAndTheLoadLineEverySixth) {
    auto s = make();
    const auto t0 = DiagClock::now();
    // Recorded before the priming step, so that the snapshots at both ends of the first window
    // carry the same first_tick.
    diag_record_tick_at(t0, 3.2f, 16, 16);
    s.step(t0);  // primes
    for (int w = 1; w <= 6; ++w) {
        // 300 ticks per ten-second window make 30 fps. They sit in the first 300 ms after the
        // window opens, all before the early step below.
        for (int i = 0; i < 300; ++i) diag_record_tick_at(t0 + std::chrono::milliseconds(w * 10000 - 9999 + i), 3.2f, 16, 16);
        s.step(t0 + std::chrono::seconds(10 * w) - 1s);  // not yet ten whole seconds
        EXPECT_EQ(s.window_number(), uint32_t(w - 1));
        advance_cpu();
        s.step(t0 + std::chrono::seconds(10 * w));
        EXPECT_EQ(s.window_number(), uint32_t(w));
        // Windows one to five add to the load figures silently; the sixth writes the line.
        EXPECT_EQ(lines_of(log).size(), w < 6 ? 0u : 1u) << w;
    }
    // Work of 3.2 ms doubles to 6.4 and lands in bin 6, whose upper edge is 3.5 ms.
    EXPECT_EQ(lines_of(log)[0], "負荷: GPU 不明 / CPU 25% / 出力 30.0fps p95 3.5ms");
    auto load = diag_load().lock()->value();
    EXPECT_EQ(load.windows, 6u);
    EXPECT_EQ(load.cpu_total_windows, 6u);
    EXPECT_FLOAT_EQ(load.rate_range.at(kOutRateRow).first, 30.0f);

    // With the session flag down, a step sets the window number back to 0.
    active = false;
    s.step(t0 + 70s);
    EXPECT_EQ(s.window_number(), 0u);
}

TEST_F(SamplerFixture, StallsOfAWindowMergeIntoOneLinePerLabel) {
    auto s = make();
    const auto t0 = DiagClock::now();
    s.step(t0);
    // Gaps are kept per full key: 600 ms for the first and 1200 ms for the second. Both keys
    // shorten to peer:abcd, so the line counts two stalls and shows the longer one. The 1200 ms
    // between the two keys is not a gap.
    diag_record_frame_arrival_at(t0, "peer:abcdef12", 640, 360);
    diag_record_frame_arrival_at(t0 + 600ms, "peer:abcdef12", 640, 360);
    diag_record_frame_arrival_at(t0 + 1800ms, "abcd9999", 640, 360);  // same short label, first frame
    diag_record_frame_arrival_at(t0 + 3000ms, "abcd9999", 640, 360);
    // The fourth counter is the number of video stops, and it decides whether a peer gets a line.
    rtc::add_recv_counters("bbbb", {5, 0, 0, 2, 0});
    rtc::add_recv_counters("aaaa", {1, 0, 0, 0, 0});  // lost packets but no stop: no line
    advance_cpu();
    s.step(t0 + 10s);
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{
                                 "受信停止 peer:abcd 2回 最長1.2秒（0.5秒以上フレームが来なかった）",
                                 "受信乱れ peer:bbbb 欠落5 映像を止めた2回（直近10秒）",
                             }));
    // The next window compares against what this one saw.
    rtc::add_recv_counters("bbbb", {1, 0, 0, 1, 0});
    advance_cpu();
    s.step(t0 + 20s);
    // The line shows the increase of 1 and 1 since the last window, not the totals of 6 and 3.
    EXPECT_EQ(lines_of(log).back(), "受信乱れ peer:bbbb 欠落1 映像を止めた1回（直近10秒）");
}

TEST_F(SamplerFixture, AResetInsideTheWindowGivesNoRates) {
    const auto t0 = DiagClock::now();
    diag_record_tick_at(t0, 1, 16, 16);
    diag_record_layer_sample("cam", "カメラ", 10, std::nullopt);
    auto before = diag_snapshot();
    // The tick after the reset gives the store a new first_tick one second later. The counts then
    // belong to different stores, and a difference between them would mean nothing.
    diag_reset();
    diag_record_tick_at(t0 + 1s, 1, 16, 16);
    EXPECT_TRUE(diag_layer_rates(before, diag_snapshot(), 10.0).empty());
    // Window number 6 is one that writes a load line; with an empty sample and no rows each figure
    // reads as unknown.
    diag_collect_sample(log, PerfSample{}, diag_snapshot(), {}, 6, false, {});
    EXPECT_EQ(lines_of(log), (std::vector<std::string>{"負荷: GPU 不明 / CPU 不明 / 出力 不明"}));
}

TEST_F(SamplerFixture, LayerRatesAndLoadLineWithAdapters) {
    const auto t0 = DiagClock::now();
    diag_record_tick_at(t0, 1, 16, 16);
    diag_record_layer_sample("cam", "カメラ", 10, std::nullopt);
    diag_record_layer_sample("gone", "Spout", 5, std::nullopt);
    auto prev = diag_snapshot();
    // The store goes from 1 tick to 101, so the compositor row is 100 / 10 s = 10 fps.
    for (int i = 0; i < 100; ++i) diag_record_tick_at(t0 + std::chrono::milliseconds(i), 1, 16, 16);
    diag_record_layer_sample("cam", "カメラ", 300, std::nullopt);
    // A layer missing from the earlier snapshot has nothing to be compared with and gets no row,
    // while "cam" goes from 10 to 310 frames, 30 per second.
    diag_record_layer_sample("new", "カメラ", 9, std::nullopt);
    auto rows = diag_layer_rates(prev, diag_snapshot(), 10.0);
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_FLOAT_EQ(rows[0].per_second, 10.0f);
    EXPECT_EQ(rows[1].name, "cam");
    EXPECT_FLOAT_EQ(rows[1].per_second, 30.0f);
    EXPECT_FLOAT_EQ(rows[2].per_second, 0.0f);  // its source went: still a row

    PerfSample s;
    s.cpu_total = 12.4;
    s.gpu = GpuUsage{{{"0x00000000_0x00000001", 40}, {"0x00000000_0x00000002", 7}}, {{"obs64", 30, "0x00000000_0x00000001"}}};
    // Only the first adapter has a name in the list; the second is printed under its luid.
    diag_collect_sample(log, s, diag_snapshot(), rows, 12, false, {{"0x00000000_0x00000001", "RTX 4070"}});
    EXPECT_EQ(lines_of(log).back(),
              "負荷: GPU RTX 4070 40% 0x00000000_0x00000002 7% / CPU 12% / 出力 10.0fps p95 1.5ms / カメラ 30.0fps / Spout 0.0fps");
    EXPECT_EQ(diag_load().lock()->value().gpu_peak, (std::vector<GpuProcessLoad>{{"obs64", 30, "0x00000000_0x00000001"}}));
}

}  // namespace
}  // namespace mirun::app
