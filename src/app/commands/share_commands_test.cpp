// The game-screen share through the program's command table: the switch keeps the own places and
// gives them back, the frame of the baked-in avatar, and the host's style for other tiles.
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/state/room_wire.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::commands {
namespace {

using nlohmann::json;

// Runs the commands by name against a room whose own user, aaaaaaaa, starts out as its host. The
// receiving end of the network channel stays in the fixture, so a test can count the restarts a
// command asked for.
class ShareCommands : public ::testing::Test {
protected:
    ShareCommands() {
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = room_.state;
        app_.net_tx = std::move(tx);
        rx_.emplace(std::move(rx));
        room_.open_peer_queue();
        auto layers = st().layers.lock();
        // Layer 0 is the own source and layer 1 a peer. The own one gets a place, a mask and a
        // size flag that all differ from what the restore uses as its default, so a wrong restore
        // shows.
        layers->push_back(default_layer(LayerKind::selected_source, "WGC monitor 0", 0));
        layers->push_back(default_layer(LayerKind::peer, "peer:bbbbbbbb", 1));
        layers->back().rect = {0.6f, 0.6f, 0.2f, 0.2f};
        (*layers)[0].rect = {0.1f, 0.2f, 0.3f, 0.4f};
        (*layers)[0].mask = MaskShape::circle;
        (*layers)[0].nat_sized = true;
        *st().capture.own_layer_name.lock() = "WGC monitor 0";
    }
    // The environment belongs to the whole process, so a value set by one test would otherwise
    // reach the next.
    ~ShareCommands() override {
        base::env::unset_value("MIRUN_GAMESHARE");
        base::env::unset_value("MIRUN_GAMESHARE_AB");
    }
    SharedState& st() { return *room_.state; }
    platform::shell::CommandReply invoke(std::string_view name, const json& args) { return invoke_text(name, args.dump()); }
    // Takes raw text because a json object cannot hold the same key twice. The preset reply makes
    // a handler that never answers look like a failure, and the answer must come before
    // invoke_handler returns, since reply is returned right after.
    platform::shell::CommandReply invoke_text(std::string_view name, std::string_view args) {
        platform::shell::CommandReply reply{false, "<no answer>"};
        invoke_handler(app_, command_table(), name, args, [&](auto r) { reply = std::move(r); });
        return reply;
    }
    // Returns a copy, so no lock is held while the test compares. The name must be in the list, as
    // the search result is used unchecked.
    LayerState layer(std::string_view name) {
        auto layers = st().layers.lock();
        return *std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == name; });
    }
    void add_game_screen() {
        auto layers = st().layers.lock();
        layers->push_back(default_layer(LayerKind::game_screen, std::string(kGameScreenLayer), layers->size()));
    }
    // Empties the channel while counting, so a second call sees only what was sent since the
    // first; commands of other kinds are dropped.
    size_t restarts() {
        size_t n = 0;
        while (auto c = rx_->try_recv()) n += std::holds_alternative<net::RestartPipeline>(*c);
        return n;
    }

    testing::RoomWire room_{"aaaaaaaa", "aaaaaaaa"};
    AppState app_;
    // Optional because the receiver only exists once the constructor body has made the channel.
    std::optional<net::NetReceiver> rx_;
};

// Covers both refusals and checks that neither leaves a trace in the state or on the channel.
TEST_F(ShareCommands, TheSwitchIsRefusedWithoutAGameScreenOrWhenSharingIsOff) {
    auto r = invoke("set_share_mode", {{"on", true}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "no game source");
    EXPECT_FALSE(st().capture.share_on.load());
    EXPECT_TRUE(st().layout.share_avatar_rects.snapshot().empty());

    // With the game screen present, the environment value is the only reason left to refuse.
    add_game_screen();
    base::env::set_value("MIRUN_GAMESHARE", "0");
    for (bool on : {true, false}) {
        r = invoke("set_share_mode", {{"on", on}});
        EXPECT_EQ(r.text, "gameshare disabled") << on;
    }
    EXPECT_FALSE(st().capture.share_on.load());
    // Switching off normally raises this flag even without a share, so a clear flag shows that the
    // refusal came first.
    EXPECT_FALSE(st().capture.game_source_changed.load());
    EXPECT_EQ(restarts(), 0u);
}

// Follows one share from start to end, with a repeated switch-on in the middle and a repeated
// switch-off after it.
TEST_F(ShareCommands, EndingTheShareGivesTheOwnPlacesBackAndClosesTheGameScreen) {
    add_game_screen();
    ASSERT_TRUE(invoke("set_share_mode", {{"on", true}}).ok);
    EXPECT_TRUE(st().capture.share_on.load());
    EXPECT_EQ(st().layout.share_avatar_rects.snapshot(),
              (std::vector<SavedAvatarRect>{{"WGC monitor 0", {0.1f, 0.2f, 0.3f, 0.4f}, MaskShape::circle}}))
        << "only own source layers are kept";

    // The share moves the own layer; a second switch-on must not save that moved place.
    {
        auto layers = st().layers.lock();
        (*layers)[0].rect = {0.5f, 0.5f, 0.1f, 0.1f};
        (*layers)[0].mask = MaskShape::none;
        // This own layer joins after the places were saved, so it has no entry and must fall back
        // to the default.
        layers->push_back(default_layer(LayerKind::spout_sender, "Later Sender", layers->size()));
        layers->back().rect = {0.7f, 0.1f, 0.2f, 0.2f};
        layers->back().nat_sized = true;
    }
    ASSERT_TRUE(invoke("set_share_mode", {{"on", true}}).ok);
    // Still one entry: had the second switch-on saved again, the later sender would make it two.
    EXPECT_EQ(st().layout.share_avatar_rects.snapshot().size(), 1u);

    // Both get values that the switch-off has to clear, otherwise the checks below would pass
    // without it.
    st().capture.game_trim_manual_request.store(true);
    *st().capture.game_source.lock() = SourceMonitor{1};
    ASSERT_TRUE(invoke("set_share_mode", {{"on", false}}).ok);
    EXPECT_FALSE(st().capture.share_on.load());
    const auto own = layer("WGC monitor 0");
    EXPECT_EQ(own.rect, (NormRect{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_EQ(own.mask, MaskShape::circle);
    const auto later = layer("Later Sender");
    EXPECT_EQ(later.rect, (NormRect{0.15f, 0.15f, 0.5f, 0.5f})) << "an own layer nobody saved gets the default place";
    EXPECT_FALSE(later.nat_sized);
    // Peer layers are not own sources, so neither the save nor the restore may touch them.
    EXPECT_EQ(layer("peer:bbbbbbbb").rect, (NormRect{0.6f, 0.6f, 0.2f, 0.2f}));
    EXPECT_TRUE(st().layout.share_avatar_rects.snapshot().empty());
    EXPECT_TRUE(std::holds_alternative<SourceNone>(st().capture.game_source.snapshot()));
    EXPECT_FALSE(st().capture.game_trim_manual_request.load());
    EXPECT_TRUE(st().capture.game_source_changed.load());
    // Two switch-ons and one switch-off make three, so the repeated switch-on counts as well.
    EXPECT_EQ(restarts(), 3u) << "every successful switch rebuilds what is published";

    // Off again closes the game screen again but has no places to give back.
    {
        auto layers = st().layers.lock();
        (*layers)[0].rect = {0.4f, 0.4f, 0.2f, 0.2f};
    }
    // The share flag is already down, so the restore is skipped. Had it run with the emptied list,
    // the layer would be at 0.15 instead of 0.4.
    ASSERT_TRUE(invoke("set_share_mode", {{"on", false}}).ok);
    EXPECT_EQ(layer("WGC monitor 0").rect, (NormRect{0.4f, 0.4f, 0.2f, 0.2f}));
}

// The own layer is hidden in B at first, so the share has to show it, remember false, and hide it
// again at the end.
TEST_F(ShareCommands, SharingInModeBShowsTheOwnLayerUntilTheShareEnds) {
    add_game_screen();
    st().layout.mode_b.store(true);
    st().layout.app_b.lock()->show_self = false;
    ASSERT_TRUE(invoke("set_share_mode", {{"on", true}}).ok);
    EXPECT_TRUE(st().layout.app_b.lock()->show_self);
    EXPECT_EQ(st().layout.saved_show_self.snapshot(), std::optional<bool>(false));
    ASSERT_TRUE(invoke("set_share_mode", {{"on", false}}).ok);
    EXPECT_FALSE(st().layout.app_b.lock()->show_self);
    EXPECT_EQ(st().layout.saved_show_self.snapshot(), std::nullopt);

    // Mode B is still on, so only this value keeps the switch from showing the own layer.
    base::env::set_value("MIRUN_GAMESHARE_AB", "0");
    ASSERT_TRUE(invoke("set_share_mode", {{"on", true}}).ok);
    EXPECT_FALSE(st().layout.app_b.lock()->show_self) << "without sharing in A and B the switch leaves B alone";
}

TEST_F(ShareCommands, TheAvatarFrameFollowsCornerSizeAndShape) {
    ASSERT_TRUE(invoke("set_share_avatar_rect", {{"pos", "tl"}, {"size", 0.3}, {"shape", "circle"}}).ok);
    const NormRect circle = st().layout.share_avatar_rect.snapshot();
    EXPECT_NEAR(circle.x, 0.015f, 1e-6);
    EXPECT_NEAR(circle.w, 0.16875f, 1e-6);
    // The height is the size itself, while the width is divided by the canvas aspect: 0.3 * 9 / 16
    // = 0.16875.
    EXPECT_NEAR(circle.h, 0.3f, 1e-6);
    EXPECT_TRUE(st().layout.share_avatar_circle.load());

    // Leaves the shape out, which means the 16:9 frame, and so must also clear the circle flag of
    // the call before.
    ASSERT_TRUE(invoke("set_share_avatar_rect", {{"pos", "middle"}, {"size", 0.9}}).ok);
    const NormRect wide = st().layout.share_avatar_rect.snapshot();
    EXPECT_NEAR(wide.h, 0.5f, 1e-6) << "the height is clamped";
    EXPECT_NEAR(wide.w, 0.5f, 1e-6) << "16:9 on a 16:9 canvas";
    EXPECT_NEAR(wide.x, 0.5f, 1e-6) << "any other corner is bottom right";
    EXPECT_FALSE(st().layout.share_avatar_circle.load());
}

TEST_F(ShareCommands, OnlyTheHostSendsStylesAndOnlyToKnownPeers) {
    {
        auto peers = st().session.peers.lock();
        (*peers)["bbbbbbbb"];
        (*peers)["cccccccc"];
    }
    const json style{{"pos", "tl"}, {"size", 0.25}, {"shape", "circle"}, {"unknown", [] { return json::array(); }()}};
    // Of the six ids the empty one, the own one and the unknown dddddddd drop out. What remains is
    // bbbbbbbb, cccccccc and bbbbbbbb again, so the answer is 3.
    auto r = invoke("send_share_style", {{"to", {"bbbbbbbb", "", "aaaaaaaa", "dddddddd", "cccccccc", "bbbbbbbb"}}, {"style", style}});
    ASSERT_TRUE(r.ok) << r.text;
    EXPECT_EQ(r.text, "3");
    const auto sent = room_.sent_to_peers();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].peer, "bbbbbbbb");
    EXPECT_EQ((*sent[0].value)["style"]["pos"], "tl");
    EXPECT_EQ((*sent[0].value)["style"]["scale"], 1.0) << "missing keys take their defaults";

    r = invoke("send_share_style", {{"to", {"bbbbbbbb"}}, {"style", {{"size", "big"}}}});
    EXPECT_FALSE(r.ok) << "a known key of the wrong type refuses the call";

    // A key repeated in the style is refused, as the message that carries it refuses it; a key
    // repeated elsewhere in the call still takes the later value.
    auto text = invoke_text("send_share_style", R"({"to":["bbbbbbbb"],"style":{"pos":"tl","pos":"br"}})");
    EXPECT_FALSE(text.ok);
    EXPECT_EQ(text.text, "invalid args `style` for command `send_share_style`: duplicate field `pos`");
    // The later list wins, so the one message goes to bbbbbbbb. The repeated k sits inside the
    // unknown key x, which the style does not read, and is let through.
    text = invoke_text("send_share_style", R"({"to":["cccccccc"],"to":["bbbbbbbb"],"style":{"x":{"k":1,"k":2}}})");
    ASSERT_TRUE(text.ok) << text.text;
    EXPECT_EQ(text.text, "1");
    EXPECT_EQ(room_.sent_to_peers().back().peer, "bbbbbbbb");

    // Naming another host takes the right to send away; the call then answers 0 and nothing goes
    // out.
    st().layout.layout_host.lock()->host_id = "bbbbbbbb";
    EXPECT_EQ(invoke("send_share_style", {{"to", {"cccccccc"}}, {"style", style}}).text, "0");
    EXPECT_TRUE(room_.sent_to_peers().empty());
}

}  // namespace
}  // namespace mirun::app::commands
