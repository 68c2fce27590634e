// The state query and the room commands through the program's own command table.
#include <gtest/gtest.h>

#include "app/commands/command_table_test_fixture.hpp"
#include "app/commands/commands.hpp"
#include "app/state/state.hpp"
#include "signal/client.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"

namespace mirun::app::commands {
namespace {

// Collects the names in the order the object iterates them, so a test can compare the order of
// keys as well as their presence. The value must be an object, since key() throws on an iterator
// of anything else.
std::vector<std::string> keys_of(const Json& j) {
    std::vector<std::string> out;
    for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
    return out;
}

// Runs the commands against a shared state whose signalling client writes into a channel the
// fixture reads. A command's effect can therefore be checked on three sides: its answer, the cells
// it changed and the messages it sent. The own user id is not set here; tests set it directly or
// through make_host.
class RoomCommands : public CommandTableTest {
protected:
    RoomCommands() {
        app_.preview_port = 4711;
        // The sending end goes into the client and the receiving end stays with the fixture, so
        // nothing needs a real connection.
        auto [out_tx, out_rx] = base::make_channel<signal::Outgoing>();
        out_ = std::move(out_rx);
        *app_.shared->session.signal.lock() = std::make_shared<signal::SignalClient>("me", std::move(out_tx));
        // Handing over the host role is refused while this flag is false, so it starts as true and
        // a test that wants the refusal clears it.
        app_.shared->session.ws_connected = true;
    }
    // What went to the service since the last call.
    std::vector<std::string> sent() {
        // Takes messages until the channel is empty. A message is thus seen by one call only, and
        // an empty result proves that nothing was sent since the previous call.
        std::vector<std::string> texts;
        while (auto m = out_.try_recv()) texts.push_back(m->text);
        return texts;
    }
    // Runs the query anew on each call, so a value kept from an earlier call does not follow later
    // changes to the cells.
    Json state() { return Json::parse(invoke("get_state", "").text); }
    // Sets the own id as well as the host id, because the host flag depends on the two being
    // equal. With false the own id is still known and the host is "other".
    void make_host(bool host) {
        *app_.shared->session.my_user_id.lock() = "me";
        app_.shared->layout.layout_host.lock()->host_id = host ? "me" : "other";
    }
    // Holding the receiver as a member keeps the channel open for the whole test and keeps unread
    // messages until sent() collects them.
    base::Channel<signal::Outgoing>::Receiver out_;
};

// The whole key lists are compared, including those of the nested objects, so adding, removing,
// renaming or moving a key in the query has to be matched here.
TEST_F(RoomCommands, StateQueryWritesEveryKeyInOrder) {
    auto j = state();
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{
        "layers", "preview_port", "preview_token", "namecard", "mode_b", "app_circle_size", "app_circle_gap", "app_border_width",
        "app_shape", "app_template", "b_show_self", "canvas_selected_w", "canvas_selected_h", "canvas_w", "canvas_h",
        "output_fps", "publish_fps", "publish_bitrate_kbps", "vad_threshold", "room_locked", "camera_cutout",
        "camera_cutout_failed", "is_host", "arrange_mode", "compose_locked", "host_fps_cap", "host_id", "my_user_id",
        "encode_status", "vcam", "remote_dropout_frames", "room_bg", "layout_guide_on", "layout_guide_drawn", "share",
        "room_items", "stream_mode", "stream_view_open", "stream_view_presents", "stream_overlay_presents",
        "stream_view_clicks", "members"}));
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
    // Compares the written text, not the number: the float 0.04 widened to double would print as
    // 0.03999999910593033, and the page is to get the short form.
    EXPECT_EQ(j["vad_threshold"].dump(), "0.04");
    // No host and no own id have been set yet, which the query writes as null for the host and
    // false for the flag.
    EXPECT_EQ(j["host_id"], nullptr);
    EXPECT_EQ(j["is_host"], false);
    EXPECT_EQ(j["room_bg"]["recv_policy"], "auto");
    EXPECT_EQ(j["room_bg"]["remembered"], false);
}

// The values come from the cells their writers fill: the compositor's send composite, capture's
// full-screen watch, and the canvas size chosen, which starts as the size in force.
TEST_F(RoomCommands, StateQueryReadsTheCellsTheirWritersFill) {
    auto j = state();
    EXPECT_EQ(j["canvas_selected_w"], j["canvas_w"]);
    EXPECT_EQ(j["canvas_selected_h"], j["canvas_h"]);
    // Two zeros would also satisfy the equalities above, so the size must be shown to be real.
    EXPECT_GT(j["canvas_selected_w"].get<uint32_t>(), 0u);
    EXPECT_EQ(j["share"]["composite_ready"], false);
    EXPECT_EQ(j["share"]["game_stalled"], false);
    // Writes the two flags directly in place of the compositor and the capture, then queries
    // again, because the first answer is a finished copy.
    app_.shared->compose.send_composite_active = true;
    app_.shared->capture.game_fullscreen = true;
    j = state();
    EXPECT_EQ(j["share"]["composite_ready"], true);
    EXPECT_EQ(j["share"]["game_stalled"], true);
}

// The first case holds the trap: an empty own id equals an empty host id, yet the flag must stay
// false, since an empty id means that the own id is not known. An absent host is written as null,
// while an empty host id is written as an empty string.
TEST_F(RoomCommands, HostFlagNeedsAKnownOwnIdEqualToTheHost) {
    struct Case {
        std::string me;
        std::optional<std::string> host;
        bool is_host;
    };
    for (const auto& c : std::vector<Case>{{"", "", false}, {"", std::nullopt, false}, {"me", "other", false},
                                           {"me", "me", true}, {"me", std::nullopt, false}}) {
        *app_.shared->session.my_user_id.lock() = c.me;
        app_.shared->layout.layout_host.lock()->host_id = c.host;
        auto j = state();
        EXPECT_EQ(j["is_host"], c.is_host) << c.me;
        EXPECT_EQ(j["host_id"], c.host ? Json(*c.host) : Json(nullptr));
    }
}

// The two arrangements get different values, so the answer shows which one was read. Both sizes
// are exact in binary, which lets their text be compared directly.
TEST_F(RoomCommands, StateQueryTakesArrangementAndShareFromTheirSources) {
    app_.shared->layout.app_a.lock()->circle_size = 0.25f;
    app_.shared->layout.app_b.lock()->circle_size = 0.5f;
    app_.shared->layout.app_b.lock()->shape = MaskShape::square;
    app_.shared->layout.app_b.lock()->show_self = true;
    EXPECT_EQ(state()["app_circle_size"].dump(), "0.25");
    // This key comes from the second arrangement even while mode_b is still off, unlike the app_
    // keys, which switch over with it.
    EXPECT_EQ(state()["b_show_self"], true);
    app_.shared->layout.mode_b.store(true);
    EXPECT_EQ(state()["app_circle_size"].dump(), "0.5");
    EXPECT_EQ(state()["app_shape"], "square");

    {
        // The inner scope releases the layer list before the next state query, which reads the
        // same list.
        auto layers = app_.shared->layers.lock();
        for (auto [kind, n] : {std::pair{LayerKind::game_screen, "game screen"},
                               {LayerKind::peer, "peer:abc"},
                               {LayerKind::image, "image:1"},
                               {LayerKind::item, "item:x"}})
            layers->push_back(default_layer(kind, n, 0));
    }
    (*app_.shared->session.peers.lock())["abc"].source_type = "share";
    (*app_.shared->session.peers.lock())["def"].source_type = "camera";
    // Of the two peers only "abc" has the source type "share", so it alone is counted and listed;
    // "def" sends a camera.
    auto share = state()["share"];
    EXPECT_EQ(share["game_layer"], true);
    EXPECT_EQ(share["avatar_layer"], false);
    EXPECT_EQ(share["sharer_ids"], Json::array({"abc"}));
    EXPECT_EQ(share["sharers"], 1);
    // The own share counts as well: one sharing peer plus this participant makes two.
    app_.shared->capture.share_on.store(true);
    app_.shared->layers.lock()->push_back(default_layer(LayerKind::avatar_image, "avatar image", 0));
    share = state()["share"];
    EXPECT_EQ(share["sharers"], 2);
    EXPECT_EQ(share["avatar_layer"], true);
    // Four layers from the block above and the avatar layer make five.
    EXPECT_EQ(state()["layers"].size(), 5u);
}

// A participant without a picture has a card and no layer; one whose card is late has a layer only.
TEST_F(RoomCommands, MembersAreEveryAnnouncedPeerAndEveryPeerLayer) {
    // With nobody else in the room the page gets an empty array, not null, and can loop over it
    // without a check.
    EXPECT_EQ(state()["members"], Json::array());
    (*app_.shared->session.peers.lock())["bbb"].name = "Bo";
    (*app_.shared->session.peers.lock())["ccc"].name = "Cy";
    {
        // "ccc" has both a card and a layer and must appear once, while "aaa" has only a layer and
        // takes its name from there. The image layer is no member. The layers go in as ccc, aaa,
        // but the answer is ordered by id.
        auto layers = app_.shared->layers.lock();
        layers->push_back(default_layer(LayerKind::peer, "peer:ccc", 0));
        layers->push_back(default_layer(LayerKind::peer, "peer:aaa", 0));
        // This names the layer pushed last, so it has to stand before the image layer is added.
        layers->back().display_name = "Al";
        layers->push_back(default_layer(LayerKind::image, "image:1", 0));
    }
    EXPECT_EQ(state()["members"], Json::parse(R"([{"id":"aaa","name":"Al"},{"id":"bbb","name":"Bo"},{"id":"ccc","name":"Cy"}])"));
}

// The page shows each layer by what the user knows it as; the kind tells it which source it is.
TEST_F(RoomCommands, LayersCarryTheKindThePageNamesThemBy) {
    {
        // The first layer's name speaks of a monitor, but its reported kind follows the capture
        // source set further down: window, then camera, then monitor, with the name unchanged.
        auto layers = app_.shared->layers.lock();
        for (auto [kind, n] : {std::pair{LayerKind::selected_source, "WGC monitor 0"},
                               {LayerKind::avatar_image, "avatar image"},
                               {LayerKind::spout_sender, "Any Sender"},
                               {LayerKind::peer, "peer:abc"},
                               {LayerKind::image, "image:1"}})
            layers->push_back(default_layer(kind, n, 0));
    }
    const auto kinds = [&] {
        std::vector<std::string> out;
        // Kept in a variable because the loop refers into it; looping over an element of the
        // temporary answer could leave the reference dangling.
        const Json s = state();
        for (auto& l : s["layers"]) out.push_back(l["kind"]);
        return out;
    };
    *app_.shared->capture.capture_source.lock() = SourceWindow{"Notepad"};
    EXPECT_EQ(kinds(), (std::vector<std::string>{"window", "avatar_image", "spout", "peer", "image"}));
    *app_.shared->capture.capture_source.lock() = SourceCamera{1};
    // Index 0 is the selected source, the first layer pushed; the other kinds do not depend on the
    // capture source.
    EXPECT_EQ(kinds()[0], "camera");
    *app_.shared->capture.capture_source.lock() = SourceMonitor{0};
    EXPECT_EQ(kinds()[0], "monitor");
}

// Both slashes at the end go, while the double slash after the scheme and the port stay.
TEST_F(RoomCommands, TheServiceBaseWithoutItsTrailingSlashes) {
    base::env::set_value("MIRUN_SIGNAL_BASE", "https://rooms.example:8443//");
    EXPECT_EQ(invoke("get_service_base", "").text, R"("https://rooms.example:8443")");
    // The environment belongs to the whole process, so the value is removed again before other
    // tests run in it.
    base::env::unset_value("MIRUN_SIGNAL_BASE");
}

// Only the limit reacts to the variable here: "0" gives 0, while "no" does not count as off and
// gives 1. The first check compares the complete text, so it also fixes the order of the keys.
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
    // rx_ is the receiving end of the commands meant for the network thread. The answer "null"
    // only says that the request was queued, so the queued command is checked as well.
    auto cmd = rx_->try_recv();
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(std::holds_alternative<net::Leave>(*cmd));
    // Dropping the receiver closes the channel as the end of the network thread would, and the
    // next request has nowhere to go.
    rx_.reset();
    auto r = invoke("leave_room", "");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "ネットワークスレッドが起動していません");
}

// A refused change is not an error: the command still answers null, so the test looks at the
// messages and the preference to see that nothing happened.
TEST_F(RoomCommands, ArrangeModeOnlyFromTheHostAndOnlyForKnownModes) {
    testing::TempDataDir dir;
    make_host(false);
    EXPECT_EQ(invoke("set_arrange_mode", R"({"mode":"self"})").text, "null");
    make_host(true);
    // Mode names are compared with their case, so "Host" is unknown even when the host sends it.
    EXPECT_EQ(invoke("set_arrange_mode", R"({"mode":"Host"})").text, "null");
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(app_.shared->layout.arrange_mode_pref.snapshot());

    EXPECT_EQ(invoke("set_arrange_mode", R"({"mode":"self"})").text, "null");
    EXPECT_EQ(sent(), (std::vector<std::string>{R"({"mode":"self","type":"layout"})"}));
    // An accepted mode lands in four places: the message to the room, the layout in force, the
    // stored preference and appearance.json.
    EXPECT_EQ(app_.shared->layout.layout_host.lock()->mode, "self");
    EXPECT_EQ(app_.shared->layout.arrange_mode_pref.snapshot(), "self");
    auto saved = base::read_file(dir.dir() / "appearance.json");
    ASSERT_TRUE(saved && *saved);
    EXPECT_NE((*saved)->find("\"self\""), std::string::npos);
}

// Every host control: nothing changes and nothing is sent unless this participant is the host,
// and the command succeeds either way.
TEST_F(RoomCommands, HostControlsActOnlyForTheHost) {
    // An empty list in sent marks a call that sends nothing even for the host, such as a kick with
    // a duration of 60 or 0 or a handover to an empty id. The frame cap is clamped instead of
    // refused: 0 goes out as 1 and 100 as 60.
    struct Case {
        const char* command;
        const char* args;
        std::vector<std::string> sent;
    } cases[] = {
        {"set_host_fps_cap", R"({"cap":0})", {R"({"cap":1,"type":"host-fps"})"}},
        {"set_host_fps_cap", R"({"cap":100})", {R"({"cap":60,"type":"host-fps"})"}},
        {"set_host_fps_cap", R"({"cap":30})", {R"({"cap":30,"type":"host-fps"})"}},
        {"toggle_room_lock", R"({"locked":true})", {R"({"type":"room-lock"})"}},
        {"toggle_room_lock", R"({"locked":false})", {R"({"type":"room-unlock"})"}},
        {"kick_peer", R"({"target":"u1","duration":300})", {R"({"duration":300,"target":"u1","type":"room-kick"})"}},
        {"kick_peer", R"({"target":"u1","duration":-1})", {R"({"duration":-1,"target":"u1","type":"room-kick"})"}},
        {"kick_peer", R"({"target":"u1","duration":60})", {}},
        {"kick_peer", R"({"target":"u1","duration":0})", {}},
        {"toggle_compose_lock", R"({"locked":true})", {R"({"locked":true,"type":"composelock"})"}},
        {"transfer_host", R"({"target":""})", {}},
        {"transfer_host", R"({"target":"u2"})", {R"({"hostId":"u2","type":"host-claim"})"}},
    };
    // A handover needs a target that is present in the room, so both ids used by the cases are
    // listed.
    app_.shared->layout.layout_host.lock()->in_room = {"u1", "u2"};
    for (const auto& c : cases) {
        for (bool host : {false, true}) {
            // Repeated for every run because a successful handover makes "u2" the host, which
            // would silently turn the following case into one without the role.
            make_host(host);
            // Both cells are put back to known values, otherwise a change left by the previous
            // case could pass for one made by this case.
            app_.shared->layout.host_fps_cap = 60;
            app_.shared->layout.compose_locked = false;
            const std::string what = fmt::format("{} {} host={}", c.command, c.args, host);
            EXPECT_EQ(invoke(c.command, c.args).text, "null") << what;
            EXPECT_EQ(sent(), host ? c.sent : std::vector<std::string>{}) << what;
            if (!host) {
                EXPECT_EQ(app_.shared->layout.host_fps_cap.load(), 60u) << what;
                EXPECT_FALSE(app_.shared->layout.compose_locked.load()) << what;
                EXPECT_EQ(app_.shared->layout.layout_host.lock()->host_id, "other") << what;
            }
        }
    }
    make_host(true);
    invoke("set_host_fps_cap", R"({"cap":30})");
    EXPECT_EQ(app_.shared->layout.host_fps_cap.load(), 30u);
    invoke("toggle_room_lock", R"({"locked":true})");
    // The lock command only sends its request; the local flag stays as it was. The compose lock
    // below differs, as it is set locally at once.
    EXPECT_FALSE(app_.shared->session.room_locked.load()) << "the service's room-lock state decides";
    invoke("toggle_compose_lock", R"({"locked":true})");
    EXPECT_TRUE(app_.shared->layout.compose_locked.load());
}

// Walks through the refusals in the order the command checks them. At the first call "u2" is
// missing from the room too, yet the answer names the connection, so that check comes first. After
// each refusal the host must be unchanged and nothing sent.
TEST_F(RoomCommands, TheHostRoleMovesOnlyWhileConnected) {
    make_host(true);
    app_.shared->session.ws_connected = false;
    auto r = invoke("transfer_host", R"({"target":"u2"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "シグナリング未接続のためホストを移譲できません");
    EXPECT_EQ(app_.shared->layout.layout_host.lock()->host_id, "me");
    EXPECT_TRUE(sent().empty());

    app_.shared->session.ws_connected = true;
    // Held by the transport after its signalling went: still listed on the page, gone for the service.
    r = invoke("transfer_host", R"({"target":"u2"})");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "そのメンバーはルームを出たため、ホストを譲れません");
    EXPECT_EQ(app_.shared->layout.layout_host.lock()->host_id, "me");
    EXPECT_TRUE(sent().empty());

    // Presence in this set is the only thing that changed since the refusal, and the same call now
    // succeeds.
    app_.shared->layout.layout_host.lock()->in_room.insert("u2");
    EXPECT_EQ(invoke("transfer_host", R"({"target":"u2"})").text, "null");
    // The new host is entered locally with the command itself, without waiting for an answer from
    // the service.
    EXPECT_EQ(app_.shared->layout.layout_host.lock()->host_id, "u2");
    EXPECT_FALSE(state()["is_host"]);
    // The role is gone at once, so this cap is dropped. The list below covers both calls and holds
    // only the handover.
    invoke("set_host_fps_cap", R"({"cap":10})");
    EXPECT_EQ(sent(), (std::vector<std::string>{R"({"hostId":"u2","type":"host-claim"})"})) << "no longer host";
}

}  // namespace
}  // namespace mirun::app::commands
