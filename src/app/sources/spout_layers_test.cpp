// Spout senders on this machine become layers of their own while nothing (or they) is selected.
#include <gtest/gtest.h>

#include "app/diag/report.hpp"
#include "app/diag/stats.hpp"
#include "app/layers/canvas.hpp"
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
        auto frames = st->compose.layer_frames.lock();
        ASSERT_TRUE(frames->contains("VTS Out"));
        EXPECT_EQ(frames->at("VTS Out").width, 8u);
        EXPECT_EQ(frames->at("VTS Out").data[1], 255);
    }

    *st->capture.capture_source.lock() = SourceSpout{"VTS Out"};
    st->capture.capture_source_changed = true;
    layers.tick(false, false);
    EXPECT_EQ(names(*st), (std::vector<std::string>{"VTS Out"}));
    EXPECT_TRUE(logs.contains("layer removed (spout sender lost / not the selected source): Other Cam suppressed=true"));
    EXPECT_FALSE(st->compose.layer_frames.lock()->contains("Other Cam"));

    *st->capture.capture_source.lock() = SourceOff{};
    st->capture.capture_source_changed = true;
    layers.tick(false, false);
    EXPECT_TRUE(names(*st).empty());
}

// A sender larger than the canvas is taken at most at the canvas's size, aspect kept, and each of
// its pictures is read and reduced once: a tick that finds the same picture leaves the layer's
// frame as it is, and the next picture is read in its turn.
TEST(SpoutLayers, ASenderLargerThanTheCanvasIsReducedOncePerPicture) {
    platform::shm::TestNamespace ns;
    const CanvasSize canvas = canvas_size();
    const uint32_t w = canvas.width * 2, h = canvas.height * 4;  // twice too wide, four times too tall
    auto big = mirun::capture::create_spout_sender("Big Out", w, h);
    ASSERT_TRUE(big);
    // Left half opaque red, right half opaque `blue`.
    auto picture = [&](uint8_t blue) {
        std::vector<uint8_t> px(size_t{w} * h * 4);
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                uint8_t* p = &px[(size_t{y} * w + x) * 4];
                const bool left = x < w / 2;
                p[0] = left ? 0 : blue;
                p[2] = left ? 255 : 0;
                p[3] = 255;
            }
        return px;
    };
    ASSERT_TRUE(mirun::capture::upload_spout_frame(*big, picture(255)));
    auto st = SharedState::create();
    CaptureLayers layers(st, KeyDetectFn{});
    layers.tick(false, false);
    const uint32_t fit_w = canvas.width / 2, fit_h = canvas.height;
    {
        auto frames = st->compose.layer_frames.lock();
        ASSERT_TRUE(frames->contains("Big Out"));
        auto& f = frames->at("Big Out");
        EXPECT_EQ(std::pair(f.width, f.height), std::pair(fit_w, fit_h));
        ASSERT_EQ(f.data.size(), size_t{fit_w} * fit_h * 4);
        const auto at = [&](uint32_t x, uint32_t y) {
            const uint8_t* p = &f.data[(size_t{y} * fit_w + x) * 4];
            return std::vector<uint8_t>(p, p + 4);
        };
        EXPECT_EQ(at(0, 0), (std::vector<uint8_t>{0, 0, 255, 255}));
        EXPECT_EQ(at(fit_w / 2 - 1, fit_h / 2), (std::vector<uint8_t>{0, 0, 255, 255}));  // the halves meet where they met
        EXPECT_EQ(at(fit_w / 2, fit_h / 2), (std::vector<uint8_t>{255, 0, 0, 255}));
        EXPECT_EQ(at(fit_w - 1, fit_h - 1), (std::vector<uint8_t>{255, 0, 0, 255}));
        f.data[0] = 77;  // a mark that only a newly read picture replaces
    }
    for (int i = 0; i < 3; ++i) layers.tick(false, false);
    EXPECT_EQ(st->compose.layer_frames.lock()->at("Big Out").data[0], 77);
    ASSERT_TRUE(mirun::capture::upload_spout_frame(*big, picture(128)));
    layers.tick(false, false);
    auto frames = st->compose.layer_frames.lock();
    const auto& f = frames->at("Big Out");
    EXPECT_EQ(std::pair(f.width, f.height), std::pair(fit_w, fit_h));
    EXPECT_EQ(f.data[0], 0);
    EXPECT_EQ(f.data[(size_t{fit_w} * fit_h - 1) * 4], 128);
}

// A sender's next pictures are copied into the layer's own picture where they changed: the same
// storage, saying which rows differ from the picture before, and still shown to the key colour's
// detection as a picture that arrived.
TEST(SpoutLayers, ASendersNextPicturesAreCopiedIntoTheLayersPictureWhereTheyChanged) {
    platform::shm::TestNamespace ns;
    constexpr uint32_t w = 64, h = 32;
    auto sender = mirun::capture::create_spout_sender("Small Out", w, h);
    ASSERT_TRUE(sender);
    std::vector<uint8_t> picture(size_t{w} * h * 4, 200);
    ASSERT_TRUE(mirun::capture::upload_spout_frame(*sender, picture));
    auto st = SharedState::create();
    int arrived = 0;
    CaptureLayers layers(st, [&](SharedState&, const std::vector<FreshFrame>& fresh, bool) {
        for (const auto& f : fresh)
            if (f.layer_name == "Small Out" && f.frame && f.frame->data == picture) ++arrived;
    });
    layers.tick(false, false);
    const auto look = [&] {
        auto frames = st->compose.layer_frames.lock();
        const auto& f = frames->at("Small Out");
        EXPECT_EQ(f.data, picture);
        return std::pair(f.data.data(), f.change);
    };
    const auto [storage, first] = look();
    for (uint32_t y = 10; y < 13; ++y) picture[size_t{y} * w * 4 + 5] = 7;
    ASSERT_TRUE(mirun::capture::upload_spout_frame(*sender, picture));
    layers.tick(false, false);
    const auto [again, second] = look();
    EXPECT_EQ(again, storage);
    EXPECT_EQ(second.since(first.serial), (base::RowSpan{10, 13}));
    ASSERT_TRUE(mirun::capture::upload_spout_frame(*sender, picture));
    layers.tick(false, false);
    EXPECT_EQ(look().second.since(second.serial), base::RowSpan{}) << "the same picture written again";
    EXPECT_EQ(arrived, 3);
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

// The name, title and background of the entry screen go onto the own layer, once per join: a
// host's later restyle stands until the mark is cleared, and each application is announced.
TEST(SpoutLayers, TheEntryScreenIdentityGoesOntoTheOwnLayerOncePerJoin) {
    platform::shm::TestNamespace ns;
    auto cam = mirun::capture::create_spout_sender("Cam", 8, 4);
    auto game = mirun::capture::create_spout_sender("Other", 8, 4);
    ASSERT_TRUE(cam && game);
    auto st = SharedState::create();
    *st->capture.entry_identity.lock() = EntryIdentity{"Alice", "Host", EntryBackground{true, false, {255, 0, 255}, {1, 2, 3}, 3}};
    int announced = 0;
    set_layout_hooks({nullptr, [](const std::vector<LayerState>&) { return std::optional<std::string>("Cam"); }, nullptr,
                      [&](SharedState&) { ++announced; }});
    CaptureLayers layers(st, KeyDetectFn{});
    auto again = [&] {
        st->capture.capture_source_changed = true;
        layers.tick(false, false);
    };
    auto own = [&] { return st->layers.lock()->front(); };
    layers.tick(false, false);  // the own layer is found
    EXPECT_EQ(st->capture.own_layer_name.snapshot(), "Cam");
    (*st->layers.lock())[1].display_name = "stale";
    again();
    EXPECT_EQ(own().display_name, "Alice");
    EXPECT_EQ(own().title, "Host");
    EXPECT_EQ(own().bg_rgba, (std::array<uint8_t, 4>{255, 0, 255, 255}));
    EXPECT_EQ(own().bg_rgba2, own().bg_rgba);  // no gradient: one colour
    EXPECT_EQ(own().grad_dir, 0);
    EXPECT_EQ(st->capture.layout_pending.snapshot(), "Cam");
    EXPECT_EQ(announced, 1);
    EXPECT_EQ((*st->layers.lock())[1].display_name, "stale");  // not the own layer nor the game screen

    (*st->layers.lock())[0].bg_rgba = {9, 9, 9, 255};
    again();
    EXPECT_EQ(own().bg_rgba, (std::array<uint8_t, 4>{9, 9, 9, 255}));
    EXPECT_EQ(announced, 1);
    st->capture.layout_pending.lock()->reset();
    again();
    EXPECT_EQ(own().bg_rgba, (std::array<uint8_t, 4>{255, 0, 255, 255}));
    EXPECT_EQ(announced, 2);
    set_layout_hooks({});
}

}  // namespace
}  // namespace mirun::app::sources
