/*
 * Exercises the compose lock against a RoomWire room, checking the state it leaves behind as well
 * as the messages that go out. The tests plant peer reports or a crop in the shared state, call an
 * entry point, and read the result back from the layout state, the peer records or sent(). Calling
 * sent() also takes the messages away, so a later check sees just what went out since the previous
 * call. Source cropping has to be switched on in the session before locking can yield a crop.
 */
#include "app/layout/compose_lock.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/layout/display_size.hpp"
#include "app/state/room_wire.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {
namespace {

using app::testing::RoomWire;

// Writes straight into the peer record, creating it if needed, and so bypasses on_dispsize: the
// crop then comes from the lock or an explicit update, not from the arrival of a report.
void report(SharedState& st, const std::string& peer, NormRect r) { (*st.session.peers.lock())[peer].dispsize.rect = r; }

// A failed ASSERT leaves only this helper, so a malformed value is not indexed but the calling
// test goes on. The tolerance covers floats that travel as JSON doubles.
void expect_rect(const nlohmann::json& rect, NormRect want) {
    ASSERT_TRUE(rect.is_array() && rect.size() == 4) << rect.dump();
    EXPECT_NEAR(rect[0].get<double>(), want.x, 1e-6);
    EXPECT_NEAR(rect[1].get<double>(), want.y, 1e-6);
    EXPECT_NEAR(rect[2].get<double>(), want.w, 1e-6);
    EXPECT_NEAR(rect[3].get<double>(), want.h, 1e-6);
}

// On either composing path: the view shows the canvas with or without a GPU device.
TEST(ComposeLock, StreamModeIsForcedOnAndRestoredWhenTheLockGoesOff) {
    struct Case {
        const char* what;
        bool stream_before, stream_locked, stream_after;
    } cases[] = {
        {"off: on, then off again", false, true, false},
        {"already on: stays on", true, true, true},
    };
    for (const auto& c : cases) {
        RoomWire room;
        auto& st = *room.state;
        // Starting with the mode off makes the repeated lock below telling: a second save would
        // store the forced "on", and the unlock would then leave the mode on.
        st.compose.stream_mode = c.stream_before;
        set_compose_lock(st, true);
        EXPECT_TRUE(st.layout.compose_locked.load()) << c.what;
        EXPECT_EQ(st.compose.stream_mode.load(), c.stream_locked) << c.what;
        set_compose_lock(st, true);  // a repeated lock saves nothing new
        set_compose_lock(st, false);
        EXPECT_FALSE(st.layout.compose_locked.load()) << c.what;
        EXPECT_EQ(st.compose.stream_mode.load(), c.stream_after) << c.what;
        EXPECT_FALSE(st.compose.stream_mode_saved.lock()->has_value()) << c.what;
    }
}

TEST(ComposeLock, CropsToTheUnionOfReportsAndUnlockRestoresTheWholePicture) {
    RoomWire room;
    auto& st = *room.state;
    st.session.source_crop_supported = true;
    report(st, "bbbbbbbb", {0.30f, 0.10f, 0.40f, 0.60f});
    report(st, "cccccccc", {0.20f, 0.30f, 0.30f, 0.50f});
    // Together the reports span x 0.20 to 0.70 and y 0.10 to 0.80; 0.02 more on each side gives
    // 0.18 to 0.72 and 0.08 to 0.82, hence 0.54 by 0.74.
    const NormRect want{0.18f, 0.08f, 0.54f, 0.74f};

    set_compose_lock(st, true);
    auto sent = room.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "srcrect");
    expect_rect(sent[0]["rect"], want);
    const auto crop = st.layout.compose_crop.lock()->crop;
    ASSERT_TRUE(crop);
    EXPECT_NEAR(crop->x, want.x, 1e-6);
    EXPECT_NEAR(crop->h, want.h, 1e-6);

    update_compose_crop(st);
    EXPECT_TRUE(room.sent().empty()) << "an unchanged crop is not sent again";

    set_compose_lock(st, false);
    // Peers keep the last srcrect they were told, so dropping the crop has to be announced as the
    // whole picture.
    sent = room.sent();
    ASSERT_EQ(sent.size(), 1u);
    expect_rect(sent[0]["rect"], {0, 0, 1, 1});
    EXPECT_FALSE(st.layout.compose_crop.lock()->crop);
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
        EXPECT_FALSE(room.state->layout.compose_crop.lock()->crop);
    }
    {
        // A report of nearly everything grows to the whole picture with its margin.
        RoomWire room;
        room.state->session.source_crop_supported = true;
        // 0.99 plus the 0.02 margin is 1.01, cut back to 1, while the left and top edges stay at
        // 0.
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
        room.state->session.source_crop_supported = true;
        // A peer record without a reported part must count as no report, not as an empty or a
        // whole rectangle.
        room.state->session.peers.lock()->emplace("bbbbbbbb", PeerInfo{});
        EXPECT_FALSE(union_of_reported_rects(*room.state));
        set_compose_lock(*room.state, true);
        EXPECT_TRUE(room.sent().empty());
    }
}

TEST(ComposeLock, OnlyTheHostLocksAndItsOwnEchoIsDropped) {
    {
        // This participant is "aaaaaaaa" and the host is "bbbbbbbb", so neither the local toggle
        // nor a message from "cccccccc" may lock.
        RoomWire room("aaaaaaaa", "bbbbbbbb");
        toggle_compose_lock(*room.state, true);
        EXPECT_FALSE(room.state->layout.compose_locked.load());
        EXPECT_TRUE(room.sent().empty());
        on_composelock(*room.state, "cccccccc", true);
        EXPECT_FALSE(room.state->layout.compose_locked.load()) << "not from the host";
        on_composelock(*room.state, "bbbbbbbb", true);
        EXPECT_TRUE(room.state->layout.compose_locked.load());
    }
    {
        RoomWire host;
        toggle_compose_lock(*host.state, true);
        EXPECT_TRUE(host.state->layout.compose_locked.load());
        const auto sent = host.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], (nlohmann::json{{"locked", true}, {"type", "composelock"}}));
        // The echo carries the opposite value, so acting on it would show up as an unlock.
        on_composelock(*host.state, "aaaaaaaa", false);
        EXPECT_TRUE(host.state->layout.compose_locked.load()) << "the own echo";
    }
}

TEST(ComposeLock, ReceivedSourceRectangles) {
    const double nan = std::nan("");
    // 0.9 + 0.5 is cut at 1 and leaves a side of 0.1, while 0.995 leaves 0.005, under the 0.01
    // minimum, and is refused. From -0.5 a width of 3 reaches 2.5, which clamps to the full 0 to
    // 1. 1e300 is finite, though too large for a float, and has to be clamped rather than refused.
    struct Case {
        signal::Rect in;
        std::optional<NormRect> kept;
    } cases[] = {
        {{0.9, 0.9, 0.5, 0.5}, NormRect{0.9f, 0.9f, 0.1f, 0.1f}},
        {{-0.5, 0.2, 3, 0.5}, NormRect{0, 0.2f, 1, 0.5f}},
        {{0.995, 0, 0.5, 1}, std::nullopt},
        {{0.1, 0.1, 0, 0.5}, std::nullopt},
        {{nan, 0.1, 0.5, 0.5}, std::nullopt},
        {{0.1, 0.1, 1e300, 0.5}, NormRect{0.1f, 0.1f, 0.9f, 0.5f}},
    };
    for (const auto& c : cases) {
        base::log::Capture logs;
        RoomWire room("aaaaaaaa", "bbbbbbbb");
        room.state->layers.lock()->push_back(default_layer(LayerKind::peer, "peer:bbbbbbbb", 0));
        apply_srcrect(*room.state, "bbbbbbbb", c.in);
        const auto layer = room.state->layers.lock()->at(0);
        const auto stored = room.state->layout.layout_host.lock()->src_rects;
        // A usable part must reach both the existing layer and the store keyed by peer; a refused
        // one must touch neither.
        if (c.kept) {
            EXPECT_NEAR(layer.src_rect[0], c.kept->x, 1e-6) << c.in[0];
            EXPECT_NEAR(layer.src_rect[2], c.kept->w, 1e-6) << c.in[2];
            EXPECT_NEAR(layer.src_rect[3], c.kept->h, 1e-6) << c.in[3];
            ASSERT_TRUE(stored.contains("bbbbbbbb"));
            EXPECT_NEAR(stored.at("bbbbbbbb").w, c.kept->w, 1e-6);
        } else {
            EXPECT_EQ(layer.src_rect, (std::array<float, 4>{0, 0, 1, 1})) << c.in[0] << " " << c.in[2];
            EXPECT_TRUE(stored.empty());
            EXPECT_TRUE(logs.contains("srcrect: 不正な矩形（無視）"));
        }
    }
    RoomWire room;
    apply_srcrect(*room.state, "aaaaaaaa", {0.1, 0.1, 0.5, 0.5});
    EXPECT_TRUE(room.state->layout.layout_host.lock()->src_rects.empty()) << "the own echo";
    apply_srcrect(*room.state, "bbbbbbbb", {0.1, 0.1, 0.5, 0.5});
    EXPECT_TRUE(room.state->layout.layout_host.lock()->src_rects.contains("bbbbbbbb")) << "kept for a layer made later";
}

TEST(ComposeLock, ANewcomerLearnsTheCropOnlyWhileLocked) {
    RoomWire room;
    room.open_peer_queue();
    // The crop is planted while the lock is off, which shows that the flag, not the presence of a
    // crop, decides whether a newcomer is told.
    room.state->layout.compose_crop.lock()->crop = NormRect{0.25f, 0, 0.5f, 1};
    send_compose_state_to_peer(*room.state, "bbbbbbbb");
    EXPECT_TRUE(room.sent_to_peers().empty());
    room.state->layout.compose_locked = true;
    send_compose_state_to_peer(*room.state, "bbbbbbbb");
    const auto sent = room.sent_to_peers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].peer, "bbbbbbbb");
    EXPECT_EQ((*sent[0].value)["type"], "srcrect");
    expect_rect((*sent[0].value)["rect"], {0.25f, 0, 0.5f, 1});
}

TEST(ComposeLock, AReportOutsideTheCropWidensItAndOneInsideChangesNothing) {
    RoomWire room;
    auto& st = *room.state;
    st.session.source_crop_supported = true;
    // Setting the flag and the crop directly avoids the recomputation in set_compose_lock, so the
    // crop is a known one, 0.1 to 0.7 both ways, and nothing has been sent yet.
    st.layout.compose_locked = true;
    st.layout.compose_crop.lock()->crop = NormRect{0.1f, 0.1f, 0.6f, 0.6f};
    // With its margin this part spans 0.18 to 0.52, within the crop, and a smaller union does not
    // shrink the crop.
    on_dispsize(st, "bbbbbbbb", 300, 300, signal::Rect{0.2, 0.2, 0.3, 0.3});
    EXPECT_TRUE(room.sent().empty());
    EXPECT_EQ(st.layout.compose_crop.lock()->crop, (NormRect{0.1f, 0.1f, 0.6f, 0.6f}));

    on_dispsize(st, "bbbbbbbb", 300, 300, signal::Rect{0.2, 0.2, 0, 0.5});
    on_dispsize(st, "bbbbbbbb", 300, 300, std::nullopt);
    EXPECT_EQ(st.session.peers.lock()->at("bbbbbbbb").dispsize.rect, (NormRect{0.2f, 0.2f, 0.3f, 0.3f})) << "kept";

    // The new part replaces the peer's old one, and its grown left edge of 0.03 lies outside the
    // crop's 0.1. The crop becomes the new union itself, not a merge with the old crop: its right
    // edge moves in from 0.7 to 0.37.
    on_dispsize(st, "bbbbbbbb", 300, 300, signal::Rect{0.05, 0.2, 0.3, 0.3});
    const auto sent = room.sent();
    ASSERT_EQ(sent.size(), 1u);
    expect_rect(sent[0]["rect"], {0.03f, 0.18f, 0.34f, 0.34f});

    // The own id must be dropped before the record lookup, because that lookup creates missing
    // records.
    on_dispsize(st, "aaaaaaaa", 300, 300, signal::Rect{0, 0, 1, 1});
    EXPECT_FALSE(st.session.peers.lock()->contains("aaaaaaaa")) << "the own echo";
}

}  // namespace
}  // namespace mirun::app::layout
