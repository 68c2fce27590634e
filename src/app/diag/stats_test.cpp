/*
 * Exercises the recorders and reads the results back through the stores, snapshots and the stall
 * list. It pins down the edges: which bin a time falls in, which comparisons are strict, when a
 * gap is a stall and when a note gives way. Arrival tests pass their own instants so that gaps are
 * exact. The stores are shared by the whole process, so the fixture empties them around each test.
 */
#include "app/diag/stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/diag/environment.hpp"
#include "app/diag/session_log.hpp"
#include "rtc/receive.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

class DiagStatsTest : public ::testing::Test {
protected:
    void SetUp() override { diag_reset(); }
    void TearDown() override { diag_reset(); }
    // Returns a copy, so later records do not change it. It throws if nothing has been recorded
    // since the reset.
    static DiagStats stats() { return diag_stats().lock()->value(); }
};

TEST_F(DiagStatsTest, WorkTimeBinsAndStrictBudgetComparisons) {
    struct Case {
        float work;
        size_t bin;
    } cases[] = {{0.49f, 0}, {0.5f, 1}, {99.99f, 199}, {100.0f, 200}, {250.0f, 200}, {-3.0f, 0}, {NAN, 0}};
    // Doubling gives the bin: 0.49 becomes 0.98 and bin 0, 99.99 becomes 199.98 and bin 199, and
    // from 100 on the last bin takes all. Negative and NaN times land in bin 0.
    for (const auto& c : cases) {
        diag_reset();
        diag_record_tick(c.work, 0, 1000);
        EXPECT_EQ(stats().work_hist[c.bin], 1u) << c.work;
    }
    diag_reset();
    diag_record_tick(16.0f, 24.0f, 16.0f);   // equal to the budget, exactly 1.5 budgets: neither counts
    diag_record_tick(16.1f, 24.1f, 16.0f);
    // A NaN still counts as a tick, but is not over budget and does not disturb the maximum of
    // 16.1.
    diag_record_tick(NAN, 0, 16.0f);
    auto s = stats();
    EXPECT_EQ(s.ticks, 3u);
    EXPECT_EQ(s.over_budget, 1u);
    EXPECT_EQ(s.long_intervals, 1u);
    EXPECT_FLOAT_EQ(s.max_work_ms, 16.1f);
    EXPECT_FLOAT_EQ(s.budget_ms, 16.0f);
}

TEST_F(DiagStatsTest, SnapshotPercentileOverTheWholeStore) {
    EXPECT_FALSE(diag_snapshot().p95_ms);
    // A layer sample creates the store without any tick, so the percentile and first_tick must
    // stay unset.
    diag_record_layer_sample("spout", "Spout", 1, std::nullopt);
    auto only_layer = diag_snapshot();
    EXPECT_EQ(only_layer.ticks, 0u);
    EXPECT_FALSE(only_layer.first_tick);
    EXPECT_FALSE(only_layer.p95_ms);

    // The rank is 19 of 20, which the 3.2 ms ticks just reach; the single slow tick does not move
    // the result.
    for (int i = 0; i < 19; ++i) diag_record_tick(3.2f, 16, 16);
    diag_record_tick(40.0f, 16, 16);
    EXPECT_FLOAT_EQ(*diag_snapshot().p95_ms, 3.5f);

    diag_reset();
    // With ten ticks the rank rounds up to 10, so the slow one decides. Its 150 ms is reported as
    // 100, the limit of the histogram.
    for (int i = 0; i < 9; ++i) diag_record_tick(1.2f, 16, 16);
    diag_record_tick(150.0f, 16, 16);
    EXPECT_FLOAT_EQ(*diag_snapshot().p95_ms, 100.0f);

    std::array<uint32_t, kWorkBins> bin3{};
    // Bin 3 covers 1.5 to 2.0 ms, and its upper edge is the answer for both quantiles.
    bin3[3] = 7;
    EXPECT_FLOAT_EQ(work_percentile(bin3, 0.5f), 2.0f);
    EXPECT_FLOAT_EQ(work_percentile(bin3, 0.95f), 2.0f);
}

TEST_F(DiagStatsTest, ArrivalGapsAreStallsFromHalfASecond) {
    const auto t0 = DiagClock::now();
    diag_record_frame_arrival_at(t0, "peer:abcdef12", 640, 360);
    // The gaps are 499 ms, then exactly 500 ms, then a step back that counts as zero. Only the
    // second is a stall, though all four frames are counted.
    diag_record_frame_arrival_at(t0 + 499ms, "peer:abcdef12", 640, 360);
    diag_record_frame_arrival_at(t0 + 999ms, "peer:abcdef12", 1280, 720);
    diag_record_frame_arrival_at(t0 + 999ms - 5ms, "peer:abcdef12", 1280, 720);  // a clock step back is no gap
    auto s = stats();
    const auto& e = s.layers.at("peer:abcdef12");
    EXPECT_EQ(e.label, "peer:abcd");
    EXPECT_EQ(e.frames, 4u);
    EXPECT_EQ(e.stalls, 1u);
    EXPECT_FLOAT_EQ(e.max_gap_ms, 500.0f);
    EXPECT_EQ(e.size, (std::pair<uint32_t, uint32_t>{1280, 720}));
    ASSERT_EQ(s.stall_events.size(), 1u);
    EXPECT_EQ(s.stall_events[0].label, "peer:abcd");
    EXPECT_EQ(take_stall_events().size(), 1u);
    // The first take emptied the list.
    EXPECT_TRUE(take_stall_events().empty());
}

TEST_F(DiagStatsTest, StallListKeepsTheNewestWhenNobodyTakesIt) {
    auto t = DiagClock::now();
    diag_record_frame_arrival_at(t, "p", 1, 1);
    // The gaps grow by 1 ms from 500 to 2999, so a gap tells which stall it was. Of 2500 stalls
    // the first 500 are dropped, which leaves 1000 ms in front.
    for (int i = 0; i < 2500; ++i) {
        t += std::chrono::milliseconds(500 + i);
        diag_record_frame_arrival_at(t, "p", 1, 1);
    }
    auto events = take_stall_events();
    ASSERT_EQ(events.size(), kStallEventCap);
    EXPECT_FLOAT_EQ(events.front().gap_ms, 500.0f + 500);
    EXPECT_FLOAT_EQ(events.back().gap_ms, 500.0f + 2499);
    for (size_t i = 1; i < events.size(); ++i) ASSERT_LT(events[i - 1].gap_ms, events[i].gap_ms);
}

TEST_F(DiagStatsTest, LayerRecordsKeepFirstSeenOrderNotesAndLabels) {
    diag_note_layer("spout", "Spout", "送信側がフレーム番号を出していない");
    diag_record_layer_sample("cam", "カメラ", 3, std::pair<uint32_t, uint32_t>{640, 480});
    // The label follows the latest call, the frames add up to 5, and a missing size leaves the
    // earlier 640x480 in place.
    diag_record_layer_sample("cam", "ウィンドウ/画面", 2, std::nullopt);
    diag_note_layer("cam", "ウィンドウ/画面", "x");  // counted already: no note
    auto s = stats();
    EXPECT_EQ(s.layer_order, (std::vector<std::string>{"spout", "cam"}));
    EXPECT_EQ(s.layers.at("spout").note, "送信側がフレーム番号を出していない");
    EXPECT_EQ(s.layers.at("cam").label, "ウィンドウ/画面");
    EXPECT_EQ(s.layers.at("cam").frames, 5u);
    EXPECT_FALSE(s.layers.at("cam").note);
    EXPECT_EQ(s.layers.at("cam").size, (std::pair<uint32_t, uint32_t>{640, 480}));
    auto snap = diag_snapshot();  // a noted layer has no rate
    ASSERT_EQ(snap.layers.size(), 1u);
    EXPECT_EQ(snap.layers[0].name, "cam");
    // One counted frame is enough to clear the note.
    diag_record_layer_sample("spout", "Spout", 1, std::nullopt);
    EXPECT_FALSE(stats().layers.at("spout").note);
}

TEST_F(DiagStatsTest, ShortPeerLabels) {
    // The prefix is removed only when complete with its colon, so "peer" is taken as an id and
    // "peer:" leaves an empty one. The kana case shows that the cut is by character.
    struct Case {
        const char* key;
        const char* label;
    } cases[] = {{"abcdef12", "peer:abcd"}, {"peer:abcdef12", "peer:abcd"}, {"ab", "peer:ab"},
                 {"peer:", "peer:"},       {"peer", "peer:peer"},          {"あいうえお", "peer:あいうえ"}};
    for (const auto& c : cases) EXPECT_EQ(short_peer_label(c.key), c.label) << c.key;
}

TEST_F(DiagStatsTest, SessionStartKeepsOnlyGpuLineAndTimelineAndEmptiesStores) {
    set_env_info("GPU", "llvmpipe");
    set_env_info("送信", "x");
    diag_record_tick(1, 1, 16);
    auto before = diag_snapshot().first_tick;
    // Each store gets some content first, so that the empty checks below prove the reset and not
    // merely an untouched store.
    diag_load().lock()->emplace().windows = 3;
    prev_recv_counters().lock()->emplace()["a"] = RecvCounters{1, 2, 3, 4, 5};
    rtc::add_recv_counters("a", {1, 2, 3, 4, 5});
    SessionLog log;
    push_timeline(log, "kept");

    reset_session_log();
    EXPECT_EQ(env_info_lines(), (std::vector<std::string>{"GPU: llvmpipe"}));
    EXPECT_EQ(log.timeline.size(), 1u);
    // The optional itself must be empty, not just hold zeroed figures.
    EXPECT_FALSE(*diag_stats().lock());
    EXPECT_FALSE(*diag_load().lock());
    EXPECT_FALSE(*prev_recv_counters().lock());
    EXPECT_TRUE(recv_counters_now().empty());
    // Puts time between the two sessions, so that the new first_tick cannot equal the old one on a
    // coarse clock.
    std::this_thread::sleep_for(1ms);
    diag_record_tick(1, 1, 16);
    EXPECT_NE(diag_snapshot().first_tick, before);
}

}  // namespace
}  // namespace mirun::app
