/*
 * Runs trim and share commands against one participant's state and checks the stored crop, the own
 * layer and what reaches the room. Commands come in the host's name, in another peer's or in the
 * participant's own, and only the host's may change anything. The geometry is checked with
 * rectangles small enough to follow by hand. The last test takes the host's side and checks the
 * messages themselves.
 */
#include "app/layout/trim_share.hpp"

#include <gtest/gtest.h>

#include "app/state/room_wire.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {
namespace {

using app::testing::RoomWire;

// A participant ("aaaaaaaa") whose host is "bbbbbbbb", publishing "WGC monitor 0".
struct Own {
    // Crop support is switched on here, so a test of the refusal has to switch it off. The layer
    // and the published name must match, as the own layer is found by name.
    Own() {
        st.session.source_crop_supported = true;
        LayerState l = default_layer(LayerKind::selected_source, "WGC monitor 0", 0);
        l.rect = {0.1f, 0.1f, 0.4f, 0.3f};
        st.layers.lock()->push_back(l);
        *st.capture.own_layer_name.lock() = "WGC monitor 0";
    }
    LayerState layer() { return st.layers.lock()->at(0); }
    RoomWire room{"aaaaaaaa", "bbbbbbbb"};
    // Bound to the room's state, so it must stay declared after the room: members are initialised
    // in order of declaration.
    SharedState& st = *room.state;
};

// The rectangles come out of float divisions and products, so they are compared within a
// tolerance.
void expect_rect(NormRect got, NormRect want) {
    EXPECT_NEAR(got.x, want.x, 1e-6);
    EXPECT_NEAR(got.y, want.y, 1e-6);
    EXPECT_NEAR(got.w, want.w, 1e-6);
    EXPECT_NEAR(got.h, want.h, 1e-6);
}

TEST(TrimCommand, TheHostsTrimCropsTheOwnSourceAndKeepsThePictureInPlace) {
    Own own;
    // The sides are top, bottom, left, right, so this cuts a quarter off the left: x moves by 0.25
    // * 0.4 to 0.2 and the width drops to 0.75 * 0.4 = 0.3.
    on_trimcmd(own.st, "bbbbbbbb", {0, 0, 0.25, 0});
    EXPECT_EQ(own.st.layout.compose_crop.lock()->trim, (Trim{0, 0, 0.25f, 0}));
    expect_rect(own.layer().rect, {0.2f, 0.1f, 0.3f, 0.3f});
    const auto sent = own.room.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "resize");
    // The room knows the layer by the participant's id, not by its local layer name.
    EXPECT_EQ(sent[0]["target"], "aaaaaaaa");

    on_trimcmd(own.st, "bbbbbbbb", {0, 0, 0.25, 0});
    expect_rect(own.layer().rect, {0.2f, 0.1f, 0.3f, 0.3f});  // the same trim again moves nothing

    // One bad value per side: 0.6 is held at 0.45, -1 becomes 0, NaN becomes 0, and the valid 0.1
    // still applies.
    on_trimcmd(own.st, "bbbbbbbb", {0.6, -1, std::nan(""), 0.1});
    EXPECT_EQ(own.st.layout.compose_crop.lock()->trim, (Trim{0.45f, 0, 0, 0.1f}));
}

TEST(TrimCommand, TopNeverBelowWhatTheSourceHides) {
    Own own;
    own.st.layers.lock()->at(0).base_trim_top = 0.05f;
    on_trimcmd(own.st, "bbbbbbbb", {0, 0, 0, 0});
    // The host asks for no trim at all, yet the crop sent out keeps the 0.05 hidden at the top.
    EXPECT_EQ(own.st.layout.compose_crop.lock()->trim[0], 0.05f);
}

TEST(TrimCommand, RefusedFromOthersAndWithoutSourceCrops) {
    Own own;
    // The first sender is not the host and the second is the participant itself.
    on_trimcmd(own.st, "cccccccc", {0.2, 0, 0, 0});
    on_trimcmd(own.st, "aaaaaaaa", {0.2, 0, 0, 0});
    EXPECT_EQ(own.st.layout.compose_crop.lock()->trim, (Trim{0, 0, 0, 0}));

    base::log::Capture logs;
    own.st.session.source_crop_supported = false;
    on_trimcmd(own.st, "bbbbbbbb", {0.2, 0, 0, 0});
    EXPECT_TRUE(logs.contains("trimcmd 受信したが送信パイプラインがソースクロップ未対応（無視）"));
    EXPECT_EQ(own.st.layout.compose_crop.lock()->trim, (Trim{0, 0, 0, 0}));
    expect_rect(own.layer().rect, {0.1f, 0.1f, 0.4f, 0.3f});

    // The page's own trim without source crops is only shown here.
    apply_own_trim(own.st, {0.2f, 0, 0, 0});
    EXPECT_TRUE(logs.contains("送信パイプラインがソースクロップ未対応 → トリムはローカル表示のみ"));
    // The layer takes the trim, but its frame and the crop for sending stay as they were.
    EXPECT_EQ(own.layer().trim[0], 0.2f);
    expect_rect(own.layer().rect, {0.1f, 0.1f, 0.4f, 0.3f});
    EXPECT_EQ(own.st.layout.compose_crop.lock()->trim, (Trim{0, 0, 0, 0}));
}

// Starts from a frame that already has the picture's aspect, so the refit changes nothing and only
// the trim moves it: x is 0.1 + 0.25 * 0.5 = 0.225 and the width 0.5 * 0.5 = 0.25.
TEST(TrimCommand, TheFrameTakesTheAspectOfTheVisiblePicture) {
    Own own;
    {
        auto l = own.st.layers.lock();
        l->at(0).src_w = 1280;
        l->at(0).src_h = 720;
        l->at(0).rect = {0.1f, 0.1f, 0.5f, 0.5f};  // 640 x 360: already 16:9
    }
    on_trimcmd(own.st, "bbbbbbbb", {0, 0, 0.25, 0.25});
    // Half the picture's width stays visible, in half the frame's width, where it was.
    expect_rect(own.layer().rect, {0.225f, 0.1f, 0.25f, 0.5f});
}

TEST(ShareCommand, PlacesTheAvatarOfTheShareComposite) {
    struct Case {
        const char* pos;
        float size;
        const char* shape;
        NormRect want;
    } cases[] = {
        {"tl", 0.3f, "circle", {0.015f, 0.015f, 0.16875f, 0.3f}},
        {"br", 0.3f, "rect169", {0.7f, 0.7f, 0.3f, 0.3f}},
        {"tr", 0.3f, "rect169", {0.7f, 0, 0.3f, 0.3f}},
        {"bl", 0.1f, "rect169", {0, 0.8f, 0.2f, 0.2f}},
        {"somewhere", 0.9f, "circle", {1 - 0.28125f - 0.015f, 1 - 0.5f - 0.015f, 0.28125f, 0.5f}},
    };
    // The last two cases leave the range: a height of 0.1 is raised to 0.2, which puts the
    // bottom-left frame at y 0.8, and 0.9 is cut to 0.5, a circle 0.5 / (16/9) = 0.28125 wide. An
    // unknown corner falls to the bottom right.
    for (const auto& c : cases) expect_rect(place_share_avatar(c.pos, c.size, 1280.f / 720.f, c.shape), c.want);
}

TEST(ShareCommand, AppliesOnlyWhileSharingAndClampsTheOwnSource) {
    Own own;
    // Size 0.3 is in range; zoom 10, horizontal pan 0.8 and threshold 2 are beyond their limits
    // and end at 6, 0.5 and 1.
    signal::ShareAvatarStyle style{"circle", "tl", 0.3, 10, 0.8, -0.2, 2};
    on_sharecmd(own.st, "bbbbbbbb", style);
    EXPECT_EQ(own.layer().avatar_scale, 1.0f) << "not sharing: nothing changes";

    own.st.capture.share_on = true;
    // Sharing is on by now, so only the sender can be the reason for the refusal.
    on_sharecmd(own.st, "cccccccc", style);
    EXPECT_EQ(own.layer().avatar_scale, 1.0f) << "not the host";
    on_sharecmd(own.st, "bbbbbbbb", style);
    EXPECT_EQ(own.layer().avatar_scale, 6.0f);
    EXPECT_EQ(own.layer().avatar_offset, (std::array<float, 2>{0.5f, -0.2f}));
    EXPECT_EQ(own.layer().threshold, 1.0f);
    expect_rect(*own.st.layout.share_avatar_rect.lock(), {0.015f, 0.015f, 0.16875f, 0.3f});
    EXPECT_TRUE(own.st.layout.share_avatar_circle.load());

    // NaN takes each field's own default: size 0.33, pan 0, threshold 0.5. The finite zoom of 0.1
    // is raised to its lower limit of 0.2.
    style = {"square", "br", std::nan(""), 0.1, std::nan(""), 0, std::nan("")};
    on_sharecmd(own.st, "bbbbbbbb", style);
    EXPECT_EQ(own.layer().avatar_scale, 0.2f);
    EXPECT_EQ(own.layer().avatar_offset[0], 0.0f);
    EXPECT_EQ(own.layer().threshold, 0.5f);
    EXPECT_FALSE(own.st.layout.share_avatar_circle.load()) << "any other shape is a 16:9 frame";
    expect_rect(*own.st.layout.share_avatar_rect.lock(), place_share_avatar("br", 0.33f, 1280.f / 720.f, "rect169"));
}

TEST(ShareCommand, MessagesToOnePeer) {
    RoomWire host;
    // The peer's queue has to be open before the commands are sent, since they go to one peer and
    // are read back from there.
    host.open_peer_queue();
    send_trimcmd(*host.state, "bbbbbbbb", {0.1f, 0, 0.2f, 0});
    send_sharecmd(*host.state, "bbbbbbbb", {"circle", "tl", 0.3, 1.5, 0.1, 0, 0.5});
    const auto sent = host.sent_to_peers();
    ASSERT_EQ(sent.size(), 2u);
    // The long decimals are the floats 0.2 and 0.1 widened to double, and the keys come out in
    // alphabetical order, as nlohmann's json sorts them.
    EXPECT_EQ(sent[0].value->dump(),
              R"({"trim":{"bottom":0.0,"left":0.20000000298023224,"right":0.0,"top":0.10000000149011612},"type":"trimcmd"})");
    EXPECT_EQ((*sent[1].value)["style"]["offX"].get<double>(), double(0.1f));
    EXPECT_EQ((*sent[1].value)["style"]["shape"], "circle");
}

}  // namespace
}  // namespace mirun::app::layout
