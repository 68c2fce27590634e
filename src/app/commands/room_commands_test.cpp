// The state query and the room commands through the program's own command table.
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/net/room/room_send.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env.hpp"
#include "base/files.hpp"

namespace mirun::app::commands {
namespace {

std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

class RoomCommands : public ::testing::Test {
protected:
    RoomCommands() {
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = SharedState::create();
        app_.net_tx = std::move(tx);
        app_.preview_port = 4711;
        rx_.emplace(std::move(rx));
        net::set_room_text_sender([this](SharedState&, const std::string& text) {
            sent_.push_back(text);
            return true;
        });
    }
    ~RoomCommands() override { net::set_room_text_sender(nullptr); }
    platform::shell::CommandReply invoke(std::string_view name, std::string_view args) {
        platform::shell::CommandReply reply{false, "<no answer>"};
        bool handled = invoke_handler(app_, command_table(), name, args, [&](auto r) { reply = std::move(r); });
        if (!handled) reply.text = "<unhandled>";
        return reply;
    }
    Json state() { return Json::parse(invoke("get_state", "").text); }
    void make_host(bool host) {
        *app_.shared->my_user_id.lock() = "me";
        app_.shared->layout_host.lock()->host_id = host ? "me" : "other";
    }
    AppState app_;
    std::optional<net::NetReceiver> rx_;
    std::vector<std::string> sent_;
};

TEST_F(RoomCommands, StateQueryWritesEveryKeyInOrder) {
    auto j = state();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{
        "layers", "preview_port", "namecard", "mode_b", "app_circle_size", "app_circle_gap", "app_border_width",
        "app_shape", "app_template", "b_show_self", "canvas_selected_w", "canvas_selected_h", "canvas_w", "canvas_h",
        "output_fps", "publish_fps", "publish_bitrate_kbps", "vad_threshold", "room_locked", "camera_cutout",
        "camera_cutout_failed", "is_host", "arrange_mode", "compose_locked", "host_fps_cap", "host_id", "my_user_id",
        "encode_status", "vcam", "remote_dropout_frames", "room_bg", "layout_guide_on", "layout_guide_drawn", "share",
        "room_items", "stream_mode", "stream_view_open", "stream_view_presents", "stream_overlay_presents",
        "stream_view_clicks"}));
    EXPECT_EQ(keys_of(j["room_bg"]), (std::vector<std::string>{
        "owner", "candidates", "has_pixels", "w", "h", "drawn_frames", "version", "remembered", "offered",
        "auto_offer", "recv_policy", "pending_confirm", "shown_rev", "enabled", "video"}));
    EXPECT_EQ(keys_of(j["room_bg"]["video"]), (std::vector<std::string>{
        "enabled", "offered_hash", "selected_hash", "playing_hash", "decoder", "frames", "loops", "order_violations",
        "max_gap_ms", "cached", "rx_bytes", "tx_bytes", "rx_from", "rx_hash", "rx_total", "rx_bytes_current",
        "last_error"}));
    EXPECT_EQ(keys_of(j["share"]), (std::vector<std::string>{
        "on", "composite_active", "composite_ready", "publish_composite", "game_layer", "game_stalled",
        "avatar_layer", "avatar_rect", "avatar_shape", "sharers", "sharer_ids", "enabled", "ab"}));
    EXPECT_EQ(j["preview_port"], 4711);
    EXPECT_EQ(j["vad_threshold"].dump(), "0.04");
    EXPECT_EQ(j["host_id"], nullptr);
    EXPECT_EQ(j["is_host"], false);
    EXPECT_EQ(j["room_bg"]["recv_policy"], "auto");
    EXPECT_EQ(j["room_bg"]["remembered"], false);
}

TEST_F(RoomCommands, HostFlagNeedsAKnownOwnIdEqualToTheHost) {
    struct Case {
        std::string me;
        std::optional<std::string> host;
        bool is_host;
    };
    for (const auto& c : std::vector<Case>{{"", "", false}, {"", std::nullopt, false}, {"me", "other", false},
                                           {"me", "me", true}, {"me", std::nullopt, false}}) {
        *app_.shared->my_user_id.lock() = c.me;
        app_.shared->layout_host.lock()->host_id = c.host;
        auto j = state();
        EXPECT_EQ(j["is_host"], c.is_host) << c.me;
        EXPECT_EQ(j["host_id"], c.host ? Json(*c.host) : Json(nullptr));
    }
}

TEST_F(RoomCommands, StateQueryTakesArrangementAndShareFromTheirSources) {
    app_.shared->app_a.lock()->circle_size = 0.25f;
    app_.shared->app_b.lock()->circle_size = 0.5f;
    app_.shared->app_b.lock()->shape = MaskShape::square;
    app_.shared->app_b.lock()->show_self = true;
    EXPECT_EQ(state()["app_circle_size"].dump(), "0.25");
    EXPECT_EQ(state()["b_show_self"], true);
    app_.shared->mode_b.store(true);
    EXPECT_EQ(state()["app_circle_size"].dump(), "0.5");
    EXPECT_EQ(state()["app_shape"], "square");

    {
        auto layers = app_.shared->layers.lock();
        for (auto [kind, n] : {std::pair{LayerKind::game_screen, "game screen"},
                               {LayerKind::peer, "peer:abc"},
                               {LayerKind::image, "image:1"},
                               {LayerKind::item, "item:x"}})
            layers->push_back(default_layer(kind, n, 0));
    }
    (*app_.shared->peers.lock())["abc"].source_type = "share";
    (*app_.shared->peers.lock())["def"].source_type = "camera";
    auto share = state()["share"];
    EXPECT_EQ(share["game_layer"], true);
    EXPECT_EQ(share["avatar_layer"], false);
    EXPECT_EQ(share["sharer_ids"], Json::array({"abc"}));
    EXPECT_EQ(share["sharers"], 1);
    app_.shared->share_on.store(true);
    app_.shared->layers.lock()->push_back(default_layer(LayerKind::avatar_image, "avatar image", 0));
    share = state()["share"];
    EXPECT_EQ(share["sharers"], 2);
    EXPECT_EQ(share["avatar_layer"], true);
    EXPECT_EQ(state()["layers"].size(), 5u);
}

TEST_F(RoomCommands, CapabilitiesFollowTheirSwitches) {
    base::env::set_value("MIRUN_ROOMITEMS", "0");
    EXPECT_EQ(invoke("get_capabilities", "").text,
              R"({"talk_enabled":false,"photo":true,"camera_cutout":true,"room_item_limit":0})");
    base::env::set_value("MIRUN_ROOMITEMS", "no");
    EXPECT_EQ(Json::parse(invoke("get_capabilities", "").text)["room_item_limit"], 1);
    base::env::unset_value("MIRUN_ROOMITEMS");
}

TEST_F(RoomCommands, LeaveAsksTheNetworkThreadAndFailsWhenItIsGone) {
    EXPECT_EQ(invoke("leave_room", "").text, "null");
    auto cmd = rx_->try_recv();
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(std::holds_alternative<net::Leave>(*cmd));
    rx_.reset();
    auto r = invoke("leave_room", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "ネットワークスレッドが起動していません");
}

TEST_F(RoomCommands, ArrangeModeOnlyFromTheHostAndOnlyForKnownModes) {
    testing::TempDataDir dir;
    make_host(false);
    EXPECT_EQ(invoke("set_arrange_mode", R"({"mode":"self"})").text, "null");
    make_host(true);
    EXPECT_EQ(invoke("set_arrange_mode", R"({"mode":"Host"})").text, "null");
    EXPECT_TRUE(sent_.empty());
    EXPECT_FALSE(app_.shared->arrange_mode_pref.snapshot());

    EXPECT_EQ(invoke("set_arrange_mode", R"({"mode":"self"})").text, "null");
    EXPECT_EQ(sent_, (std::vector<std::string>{R"({"type":"layout","mode":"self"})"}));
    EXPECT_EQ(app_.shared->layout_host.lock()->mode, "self");
    EXPECT_EQ(app_.shared->arrange_mode_pref.snapshot(), "self");
    auto saved = base::read_file(dir.dir() / "appearance.json");
    ASSERT_TRUE(saved && *saved);
    EXPECT_NE((*saved)->find("\"self\""), std::string::npos);
}

TEST_F(RoomCommands, KickIsSentOnlyByTheHostForTheTwoBans) {
    struct Case {
        bool host;
        int64_t duration;
        bool sent;
    };
    for (auto c : {Case{true, 60, false}, Case{true, 0, false}, Case{false, 300, false}, Case{true, 300, true},
                   Case{true, -1, true}}) {
        sent_.clear();
        make_host(c.host);
        auto args = fmt::format(R"({{"target":"u1","duration":{}}})", c.duration);
        EXPECT_EQ(invoke("kick_peer", args).text, "null");
        if (c.sent)
            EXPECT_EQ(sent_, (std::vector<std::string>{
                                 fmt::format(R"({{"type":"room-kick","target":"u1","duration":{}}})", c.duration)}));
        else
            EXPECT_TRUE(sent_.empty()) << c.duration;
    }
}

}  // namespace
}  // namespace mirun::app::commands
