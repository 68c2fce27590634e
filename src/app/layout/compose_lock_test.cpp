#include "app/layout/compose_lock.hpp"

#include <gtest/gtest.h>

#include "app/state/room_wire.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {
namespace {

using testing::RoomWire;

// Only the device's presence is read: a non-null handle that owns nothing stands in for it.
std::shared_ptr<platform::gpu::Device> some_device() {
    static int token;
    return std::shared_ptr<platform::gpu::Device>(std::shared_ptr<void>(), reinterpret_cast<platform::gpu::Device*>(&token));
}

void report(SharedState& st, const std::string& peer, NormRect r) { (*st.peers.lock())[peer].dispsize.rect = r; }

void expect_rect(const nlohmann::json& rect, NormRect want) {
    ASSERT_TRUE(rect.is_array() && rect.size() == 4) << rect.dump();
    EXPECT_NEAR(rect[0].get<double>(), want.x, 1e-6);
    EXPECT_NEAR(rect[1].get<double>(), want.y, 1e-6);
    EXPECT_NEAR(rect[2].get<double>(), want.w, 1e-6);
    EXPECT_NEAR(rect[3].get<double>(), want.h, 1e-6);
}

TEST(ComposeLock, StreamModeIsForcedOnWithADeviceAndRestoredWhenTheLockGoesOff) {
    struct Case {
        const char* what;
        bool stream_before, gpu, stream_locked, stream_after;
    } cases[] = {
        {"off with a device: on, then off again", false, true, true, false},
        {"already on: stays on", true, true, true, true},
        {"no device: keeps its value", false, false, false, false},
    };
    for (const auto& c : cases) {
        RoomWire room;
        auto& st = *room.state;
        st.stream_mode = c.stream_before;
        if (c.gpu) *st.gpu_device.lock() = some_device();
        set_compose_lock(st, true);
        EXPECT_TRUE(st.compose_locked.load()) << c.what;
        EXPECT_EQ(st.stream_mode.load(), c.stream_locked) << c.what;
        set_compose_lock(st, true);  // a repeated lock saves nothing new
        set_compose_lock(st, false);
        EXPECT_FALSE(st.compose_locked.load()) << c.what;
        EXPECT_EQ(st.stream_mode.load(), c.stream_after) << c.what;
        EXPECT_FALSE(st.stream_mode_saved.lock()->has_value()) << c.what;
    }
}

TEST(ComposeLock, CropsToTheUnionOfReportsAndUnlockRestoresTheWholePicture) {
    RoomWire room;
    auto& st = *room.state;
    st.source_crop_supported = true;
    report(st, "bbbbbbbb", {0.30f, 0.10f, 0.40f, 0.60f});
    report(st, "cccccccc", {0.20f, 0.30f, 0.30f, 0.50f});
    const NormRect want{0.18f, 0.08f, 0.54f, 0.74f};

    set_compose_lock(st, true);
    auto sent = room.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "srcrect");
    expect_rect(sent[0]["rect"], want);
    const auto crop = st.compose_crop.lock()->crop;
    ASSERT_TRUE(crop);
    EXPECT_NEAR(crop->x, want.x, 1e-6);
    EXPECT_NEAR(crop->h, want.h, 1e-6);

    update_compose_crop(st);
    EXPECT_TRUE(room.sent().empty()) << "an unchanged crop is not sent again";

    set_compose_lock(st, false);
    sent = room.sent();
    ASSERT_EQ(sent.size(), 1u);
    expect_rect(sent[0]["rect"], {0, 0, 1, 1});
    EXPECT_FALSE(st.compose_crop.lock()->crop);
    set_compose_lock(st, false);
    EXPECT_TRUE(room.sent().empty()) << "unlock without a crop sends nothing";
}

TEST(ComposeLock, NoCropWhenItWouldChangeNothing) {
    {
        // Without source-crop support only the edits freeze.
        base::log::Capture logs;
        RoomWire room;
        report(*room.state, "bbbbbbbb", {0.3f, 0.1f, 0.4f, 0.6f});
        set_compose_lock(*room.state, true);
        EXPECT_TRUE(logs.contains("構図ロック: 送信パイプラインがソースクロップ未対応（編集凍結のみ適用）"));
        EXPECT_TRUE(room.sent().empty());
        EXPECT_FALSE(room.state->compose_crop.lock()->crop);
    }
    {
        // A report of nearly everything grows to the whole picture with its margin.
        RoomWire room;
        room.state->source_crop_supported = true;
        report(*room.state, "bbbbbbbb", {0, 0, 0.99f, 0.99f});
        const auto u = union_of_reported_rects(*room.state);
        ASSERT_TRUE(u);
        EXPECT_EQ(*u, (NormRect{0, 0, 1, 1}));
        set_compose_lock(*room.state, true);
        EXPECT_TRUE(room.sent().empty());
    }
    {
        // Nobody reported yet.
        RoomWire room;
        room.state->source_crop_supported = true;
        room.state->peers.lock()->emplace("bbbbbbbb", PeerInfo{});
        EXPECT_FALSE(union_of_reported_rects(*room.state));
        set_compose_lock(*room.state, true);
        EXPECT_TRUE(room.sent().empty());
    }
}

}  // namespace
}  // namespace mirun::app::layout
