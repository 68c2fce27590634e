// Spout senders on this machine become layers of their own while nothing (or they) is selected.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirun::app::sources
