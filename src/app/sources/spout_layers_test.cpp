// Spout senders on this machine become layers of their own while nothing (or they) is selected.
#include <gtest/gtest.h>

#include "app/diag/report.hpp"
#include "app/diag/stats.hpp"
#include "app/sources/capture_layers.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "capture/spout_sender.hpp"
#include "platform/shared_memory/test_namespace.hpp"

namespace mirun::app::sources {
namespace {

std::vector<std::string> names(SharedState& st) {
    std::vector<std::string> out;
    for (const auto& l : *st.layers.lock()) out.push_back(l.name);
    return out;
}

TEST(SpoutLayers, ForeignSendersBecomeLayersOwnOnesNeverAndASelectionKeepsOnlyItsSender) {
    platform::shm::TestNamespace ns;
    base::log::Capture logs;
    auto a = mirun::capture::create_spout_sender("VTS Out", 8, 4);
    auto b = mirun::capture::create_spout_sender("Other Cam", 8, 4);
    auto own = mirun::capture::create_spout_sender("Mirun Out B", 8, 4);
    ASSERT_TRUE(a && b && own);
    std::vector<uint8_t> px(8 * 4 * 4, 0);
    for (size_t i = 0; i < px.size(); i += 4) px[i + 1] = px[i + 3] = 255;
    ASSERT_TRUE(mirun::capture::upload_spout_frame(*a, px));

    auto st = SharedState::create();
    CaptureLayers layers(st, KeyDetectFn{});
    layers.tick(false, false);
    EXPECT_EQ(names(*st), (std::vector<std::string>{"VTS Out", "Other Cam"}));
    EXPECT_EQ(st->layers.lock()->front().kind, LayerKind::spout_sender);
    EXPECT_TRUE(logs.contains("layer added: Spout 'VTS Out'"));
    {
        auto frames = st->layer_frames.lock();
        ASSERT_TRUE(frames->contains("VTS Out"));
        EXPECT_EQ(frames->at("VTS Out").width, 8u);
        EXPECT_EQ(frames->at("VTS Out").data[1], 255);
    }

    *st->capture_source.lock() = SourceSpout{"VTS Out"};
    st->capture_source_changed = true;
    layers.tick(false, false);
    EXPECT_EQ(names(*st), (std::vector<std::string>{"VTS Out"}));
    EXPECT_TRUE(logs.contains("layer removed (spout sender lost / not the selected source): Other Cam suppressed=true"));
    EXPECT_FALSE(st->layer_frames.lock()->contains("Other Cam"));

    *st->capture_source.lock() = SourceOff{};
    st->capture_source_changed = true;
    layers.tick(false, false);
    EXPECT_TRUE(names(*st).empty());
}

TEST(SpoutLayers, SendersFrameCountersReachTheSessionReportAndASenderWithoutOneIsNoted) {
    platform::shm::TestNamespace ns;
    diag_reset();
    auto counted = mirun::capture::create_spout_sender("VTS Out", 8, 4);
    auto silent = mirun::capture::create_spout_sender("Other Cam", 8, 4);
    ASSERT_TRUE(counted && silent);
    auto frames = platform::shm::NamedSemaphore::create("VTS Out_Count_Semaphore", 7);
    ASSERT_TRUE(frames);

    auto st = SharedState::create();
    CaptureLayers layers(st, KeyDetectFn{});
    // Two seconds of composing, so the report has a span to divide by.
    const auto start = DiagClock::now() - std::chrono::seconds(2);
    diag_record_tick_at(start, 1, 33, 33.3f);
    layers.tick(false, true);  // the counter opens; the count it finds is no progress
    frames->release(30);
    layers.tick(false, false);
    layers.tick(false, false);  // nothing new: nothing recorded
    frames->release(1500);      // a jump beyond any sender's pace counts as none
    layers.tick(false, false);
    frames->release(10);
    layers.tick(false, true);
    diag_record_tick_at(start + std::chrono::seconds(2), 1, 33, 33.3f);
    {
        auto g = diag_stats().lock();
        ASSERT_TRUE(g->has_value());
        const LayerStat& c = (*g)->layers.at("VTS Out");
        EXPECT_EQ(c.frames, 40u);
        EXPECT_EQ(c.label, "Spout「VTS Out」");
        EXPECT_EQ(c.size, (std::pair<uint32_t, uint32_t>{8, 4}));
        EXPECT_FALSE(c.note);
    }
    // The counter keeps the semaphore where the sender left it.
    EXPECT_EQ(frames->release(0), 7u + 30 + 1500 + 10);

    const std::string line = diag_performance_section(**diag_stats().lock(), {}, {}).at(2);
    EXPECT_NE(line.find("Spout「VTS Out」 平均20.0fps 8x4"), std::string::npos) << line;
    EXPECT_NE(line.find("Spout「Other Cam」 不明（送信側がフレーム番号を出していない）"), std::string::npos) << line;

    diag_reset();
}

// The entry screen's background lands on the own layer once, goes on again after the mark is
// cleared (join, first host snapshot) and then the room hears of it; without one only the mark moves.
TEST(SpoutLayers, TheEntryBackgroundGoesOntoTheOwnLayerOncePerMark) {
    platform::shm::TestNamespace ns;
    base::log::Capture logs;
    auto own = mirun::capture::create_spout_sender("VTS Out", 8, 4);
    ASSERT_TRUE(own);
    int told = 0;
    set_layout_hooks({.send_entry_bg = [&](SharedState&) { ++told; }});
    auto st = SharedState::create();
    *st->own_layer_name.lock() = "VTS Out";
    EntryBackground bg{.on = true, .grad = true, .c1 = {10, 20, 30}, .c2 = {40, 50, 60}, .dir = 7};
    *st->entry_identity.lock() = EntryIdentity{"me", "", bg};
    CaptureLayers layers(st, KeyDetectFn{});
    auto again = [&] {
        st->game_source_changed = true;  // a reconciliation on this tick
        layers.tick(false, false);
    };
    auto own_layer = [&] { return st->layers.lock()->at(0); };
    again();
    ASSERT_EQ(st->layers.lock()->size(), 1u);
    EXPECT_EQ(own_layer().bg_rgba, (std::array<uint8_t, 4>{10, 20, 30, 255}));
    EXPECT_EQ(own_layer().bg_rgba2, (std::array<uint8_t, 4>{40, 50, 60, 255}));
    EXPECT_EQ(own_layer().grad_dir, 4);
    EXPECT_EQ(*st->layout_pending.lock(), "VTS Out");
    EXPECT_EQ(told, 1);
    EXPECT_EQ(logs.count("entry bg applied to local layer 'VTS Out'"), 1u);

    st->layers.lock()->at(0).bg_rgba = {1, 1, 1, 1};  // the host's snapshot restyles it
    again();
    EXPECT_EQ(own_layer().bg_rgba[0], 1);
    EXPECT_EQ(told, 1);
    st->layout_pending.lock()->reset();
    again();
    EXPECT_EQ(own_layer().bg_rgba, (std::array<uint8_t, 4>{10, 20, 30, 255}));
    EXPECT_EQ(told, 2);

    bg.on = false;
    *st->entry_identity.lock() = EntryIdentity{"me", "", bg};
    st->layers.lock()->at(0).bg_rgba = {1, 1, 1, 1};
    st->layout_pending.lock()->reset();
    again();
    EXPECT_EQ(own_layer().bg_rgba[0], 1);
    EXPECT_EQ(*st->layout_pending.lock(), "VTS Out");
    EXPECT_EQ(told, 2);
    set_layout_hooks({});
}

}  // namespace
}  // namespace mirun::app::sources
