// The page's layer commands through the program's own command table: their gates, their value
// rules and what each tells the room.
#include <gtest/gtest.h>

#include "app/commands/commands.hpp"
#include "app/state/room_wire.hpp"
#include "app/testing/temp_data_dir.hpp"

namespace mirun::app::commands {
namespace {

using nlohmann::json;

// Calls the commands by name with JSON arguments and compares three things: the reply, the state
// left behind and the messages that reached a test room. The fixture builds that room with five
// layers in a fixed order, and the tests address them by index. They count on sent() handing over
// only what was sent since the last call, so reading it also clears the way for the next check.
// Many commands answer null whether they acted or refused, which is why the state is checked as
// well as the reply.
class LayerCommands : public ::testing::Test {
protected:
    // Each test starts from a fresh room; the gate test calls reset again for each of its cases.
    LayerCommands() { reset(); }
    // A fresh participant: own source, two peers, an image and a room item, nobody host.
    void reset() {
        // The room comes first, because app_.shared and st() both point at its state.
        room_ = std::make_unique<testing::RoomWire>("aaaaaaaa", std::nullopt);
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = room_->state;
        app_.net_tx = std::move(tx);
        room_->open_peer_queue();
        auto layers = st().layers.lock();
        // The position here is the index the tests use: 0 own source, 1 peer b, 2 image, 3 peer c,
        // 4 room item. Reordering this list changes what nearly every test below acts on.
        const std::pair<LayerKind, const char*> made[] = {{LayerKind::selected_source, "WGC monitor 0"},
                                                          {LayerKind::peer, "peer:bbbbbbbb"},
                                                          {LayerKind::image, "image:1"},
                                                          {LayerKind::peer, "peer:cccccccc"},
                                                          {LayerKind::item, "item:aaaaaaaa:0"}};
        // The size before the push is the new layer's index, 0 for the first and 4 for the last.
        for (const auto& [kind, name] : made) layers->push_back(default_layer(kind, name, layers->size()));
        *st().capture.own_layer_name.lock() = "WGC monitor 0";
    }
    SharedState& st() { return *room_->state; }
    platform::shell::CommandReply invoke(std::string_view name, const json& args) {
        // Starts as a failure with its own text, so a handler that gave no answer shows up in the
        // comparison.
        platform::shell::CommandReply reply{false, "<no answer>"};
        // The callback writes to a local by reference, so this helper suits only commands that
        // answer before invoke_handler returns.
        invoke_handler(app_, command_table(), name, args.dump(), [&](auto r) { reply = std::move(r); });
        return reply;
    }
    // Returns a copy; a test that wants to change a layer must go through st().layers.lock(). at()
    // throws on an index past the end.
    LayerState layer(size_t idx) { return st().layers.lock()->at(idx); }
    // Both values switch to host mode; false names a peer as the host, which refuses this
    // participant. That differs from a fresh room, where nobody is host and edits are allowed.
    void host_mode(bool host) {
        st().layout.layout_host.lock()->mode = "host";
        st().layout.layout_host.lock()->host_id = host ? "aaaaaaaa" : "bbbbbbbb";
    }

    // Declared before app_, so app_ is destroyed first.
    std::unique_ptr<testing::RoomWire> room_;
    AppState app_;
};

// Which commands each condition refuses: a refused command answers null and changes nothing.
TEST_F(LayerCommands, GatesOfTheEdits) {
    const json rect{{"idx", 1}, {"x", 0.2}, {"y", 0.2}, {"w", 0.3}, {"h", 0.3}};
    // Trims the image layer, whose trim stays in the list for any role; a peer's trim could be
    // sent away instead.
    const json trim{{"idx", 2}, {"t", 0.1}, {"b", 0}, {"l", 0}, {"r", 0}};
    const json bg{{"idx", 1}, {"color", "#ff0000"}, {"color2", "#00ff00"}, {"transparent", false}, {"gradDir", 1}};
    // The two flags mirror the two gates: rect_and_trim follows may_edit and looks follows
    // may_arrange. Compose lock and stream mode are the cases where they differ.
    struct Case {
        const char* what;
        std::function<void(SharedState&)> set;
        bool rect_and_trim, looks;
    } cases[] = {
        {"free", [](SharedState&) {}, true, true},
        {"compose lock", [](SharedState& s) { s.layout.compose_locked = true; }, false, true},
        {"stream mode", [](SharedState& s) { s.compose.stream_mode = true; }, false, true},
        {"host arranges, not the host",
         [](SharedState& s) {
             s.layout.layout_host.lock()->mode = "host";
             s.layout.layout_host.lock()->host_id = "bbbbbbbb";
         },
         false, false},
        {"not the host but in mode B",
         [](SharedState& s) {
             // The same foreign host as in the case before; only mode_b differs, so it alone opens
             // both gates.
             s.layout.layout_host.lock()->mode = "host";
             s.layout.layout_host.lock()->host_id = "bbbbbbbb";
             s.layout.mode_b = true;
         },
         true, true},
    };
    for (const auto& c : cases) {
        reset();
        c.set(st());
        // Only the difference is compared, so the count a fresh state starts with does not matter.
        const uint64_t updates = st().compose.rect_updates.load();
        const auto moved = invoke("set_layer_rect", rect);
        EXPECT_EQ(moved.ok, c.rect_and_trim) << c.what;
        EXPECT_EQ(moved.text, c.rect_and_trim ? "null" : "いまはレイアウトを編集できません") << c.what;
        EXPECT_EQ(invoke("set_layer_trim", trim).text, "null");
        EXPECT_EQ(invoke("set_layer_bg", bg).text, "null");
        // Locks peer c at index 3 before the move below carries it to index 2, where the last
        // check looks for it.
        EXPECT_EQ(invoke("set_layer_locked", json{{"idx", 3}, {"locked", true}}).text, "null");
        // Swaps the image at 2 with peer c at 3. The answer is 3 when the move is allowed, and the
        // old index 2 when it is refused.
        EXPECT_EQ(invoke("move_layer", json{{"idx", 2}, {"delta", 1}}).text, c.looks ? "3" : "2") << c.what;
        EXPECT_EQ(layer(1).rect == (NormRect{0.2f, 0.2f, 0.3f, 0.3f}), c.rect_and_trim) << c.what;
        EXPECT_EQ(st().compose.rect_updates.load() - updates, c.rect_and_trim ? 1u : 0u) << c.what;
        // The image was trimmed at index 2 and may have moved since, so the trim is checked where
        // the image now lies.
        const size_t image_at = c.looks ? 3 : 2;
        EXPECT_EQ(layer(image_at).name, "image:1") << c.what;
        EXPECT_EQ(layer(image_at).trim[0], c.rect_and_trim ? 0.1f : 0.f) << c.what;
        // "#ff0000" gives a red byte of 255; an untouched layer has 0 there.
        EXPECT_EQ(layer(1).bg_rgba[0], c.looks ? 255 : 0) << c.what;
        EXPECT_EQ(layer(c.looks ? 2 : 3).locked, c.looks) << c.what;
        if (st().layout.mode_b.load()) EXPECT_TRUE(room_->sent().empty()) << "mode B keeps every change local";
    }
}

TEST_F(LayerCommands, RectangleIsSharedUnderTheLayersWireId) {
    // A width of 0 is raised to 0.01, while the negative x is kept.
    invoke("set_layer_rect", json{{"idx", 1}, {"x", -0.1}, {"y", 0.2}, {"w", 0}, {"h", 0.5}});
    EXPECT_EQ(layer(1).rect, (NormRect{-0.1f, 0.2f, 0.01f, 0.5f})) << "x is the page's to keep in the canvas";
    // The shared map is keyed by the wire id, "bbbbbbbb", not by the layer name "peer:bbbbbbbb".
    EXPECT_EQ(st().layout.layout_host.lock()->rects.at("bbbbbbbb"), layer(1).rect);
    auto sent = room_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "op");
    EXPECT_EQ(sent[0]["action"], "resize");
    EXPECT_EQ(sent[0]["target"], "bbbbbbbb");
    // 0.01f widened to double is not equal to the double 0.01, so the expected value goes through
    // float as well.
    EXPECT_EQ(sent[0]["w"].get<double>(), double(0.01f));

    invoke("set_layer_rect", json{{"idx", 4}, {"x", 0}, {"y", 0}, {"w", 0.2}, {"h", 0.2}});
    sent = room_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["target"], "item:aaaaaaaa:0") << "a room item is its own wire id";

    invoke("set_layer_rect", json{{"idx", 2}, {"x", 0}, {"y", 0}, {"w", 0.2}, {"h", 0.2}});
    EXPECT_TRUE(room_->sent().empty()) << "an image layer is not shared";

    // Set directly in the list, since the lock command would add a message of its own to the ones
    // checked below.
    st().layers.lock()->at(1).locked = true;
    const uint64_t updates = st().compose.rect_updates.load();
    EXPECT_EQ(invoke("set_layer_rect", json{{"idx", 1}, {"x", 0.5}, {"y", 0.5}, {"w", 0.2}, {"h", 0.2}}).text,
              "このレイヤーはロックされています");
    // Still the x of the first call; the refused 0.5 was not written.
    EXPECT_EQ(layer(1).rect.x, -0.1f);
    EXPECT_EQ(st().compose.rect_updates.load(), updates);
    EXPECT_TRUE(room_->sent().empty());
    // A locked layer refuses its trim alike: not cut here, nor at its owner's source by the host,
    // nor the own source.
    host_mode(true);
    // A peer, the own source and an image: one layer for each route a trim can take.
    for (size_t idx : {size_t{1}, size_t{0}, size_t{2}}) {
        st().layers.lock()->at(idx).locked = true;
        invoke("set_layer_trim", json{{"idx", idx}, {"t", 0.2}, {"b", 0}, {"l", 0.1}, {"r", 0}});
        EXPECT_EQ(layer(idx).trim, (std::array<float, 4>{0, 0, 0, 0})) << layer(idx).name;
    }
    EXPECT_TRUE(room_->sent_to_peers().empty());
    EXPECT_TRUE(room_->sent().empty());
    EXPECT_EQ(st().layout.compose_crop.lock()->trim, (std::array<float, 4>{0, 0, 0, 0}));

    EXPECT_EQ(invoke("set_layer_rect", json{{"idx", 9}, {"x", 0.5}, {"y", 0.5}, {"w", 0.2}, {"h", 0.2}}).text,
              "対象のレイヤーがありません");
    EXPECT_TRUE(room_->sent().empty()) << "an index past the list";
}

TEST_F(LayerCommands, TrimOfAPeerGoesToThatPeersSource) {
    host_mode(true);
    // Starts with a trim already in place, so the check below proves it is cleared and not merely
    // left at zero.
    st().layers.lock()->at(1).trim = {0.2f, 0, 0, 0};
    // The top of 0.6 must arrive as 0.45 and the bottom of -1 as 0, so the limits are applied
    // before the trim is sent.
    invoke("set_layer_trim", json{{"idx", 1}, {"t", 0.6}, {"b", -1}, {"l", 0.1}, {"r", 0}});
    auto to_peers = room_->sent_to_peers();
    ASSERT_EQ(to_peers.size(), 1u);
    EXPECT_EQ(to_peers[0].peer, "bbbbbbbb");
    EXPECT_EQ((*to_peers[0].value)["type"], "trimcmd");
    EXPECT_EQ((*to_peers[0].value)["trim"]["top"].get<double>(), double(0.45f));
    EXPECT_EQ((*to_peers[0].value)["trim"]["bottom"].get<double>(), 0);
    EXPECT_EQ(layer(1).trim, (std::array<float, 4>{0, 0, 0, 0})) << "the peer crops; here nothing is cut twice";

    // Not the host (in self mode, so the edit itself is allowed): the trim stays a local view.
    st().layout.layout_host.lock()->mode = "self";
    st().layout.layout_host.lock()->host_id = "cccccccc";
    invoke("set_layer_trim", json{{"idx", 1}, {"t", 0.1}, {"b", 0}, {"l", 0}, {"r", 0}});
    EXPECT_TRUE(room_->sent_to_peers().empty());
    EXPECT_EQ(layer(1).trim[0], 0.1f);
}

TEST_F(LayerCommands, OrderSwapsTwoLayersAndIsSentBackToFrontAsWireIds) {
    // Target -1 lies before the list, and 4 + 1 = 5 is just past its end. Both moves answer the
    // old index and send no order.
    EXPECT_EQ(invoke("move_layer", json{{"idx", 0}, {"delta", -1}}).text, "0");
    EXPECT_EQ(invoke("move_layer", json{{"idx", 4}, {"delta", 1}}).text, "4");
    EXPECT_TRUE(room_->sent().empty());
    EXPECT_EQ(invoke("move_layer", json{{"idx", 1}, {"delta", 2}}).text, "3");
    EXPECT_EQ(layer(1).name, "peer:cccccccc");
    EXPECT_EQ(layer(2).name, "image:1") << "the layer between stays";
    EXPECT_EQ(layer(3).name, "peer:bbbbbbbb");
    auto sent = room_->sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["action"], "zorder");
    // After the swap the list reads own source, peer c, image, peer b, item. The message runs from
    // the last to the first, names the own source by the own user id and leaves the image out.
    EXPECT_EQ(sent[0]["order"], json({"item:aaaaaaaa:0", "bbbbbbbb", "cccccccc", "aaaaaaaa"}));
}

TEST_F(LayerCommands, LookValueRules) {
    // Shape names are matched with their case, so "Circle" ends as no mask.
    invoke("set_layer_mask", json{{"idx", 1}, {"shape", "Circle"}});
    EXPECT_EQ(layer(1).mask, MaskShape::none);
    invoke("set_layer_mask", json{{"idx", 1}, {"shape", "rect169"}});
    EXPECT_EQ(layer(1).mask, MaskShape::rect169);
    // transparent sets the alpha of both colours to 0 but keeps their other bytes; a gradDir of 9
    // is cut to 4.
    invoke("set_layer_bg", json{{"idx", 1}, {"color", "#102030"}, {"color2", "#405060"}, {"transparent", true}, {"gradDir", 9}});
    EXPECT_EQ(layer(1).bg_rgba, (std::array<uint8_t, 4>{0x10, 0x20, 0x30, 0}));
    EXPECT_EQ(layer(1).bg_rgba2[3], 0);
    EXPECT_EQ(layer(1).grad_dir, 4);
    // The scale of 10 is cut to 6 and the offset of -1 to -0.5, while 0.25 is within range and
    // stays.
    invoke("set_layer_avatar_transform", json{{"idx", 1}, {"scale", 10}, {"offsetX", -1}, {"offsetY", 0.25}});
    EXPECT_EQ(layer(1).avatar_scale, 6.0f);
    EXPECT_EQ(layer(1).avatar_offset, (std::array<float, 2>{-0.5f, 0.25f}));
    invoke("set_layer_border", json{{"idx", 1}, {"color", "#abcdef"}, {"width", -3}});
    EXPECT_EQ(layer(1).border_width, 0);
    invoke("set_layer_border_radius", json{{"idx", 1}, {"r", 12.5}});
    EXPECT_EQ(layer(1).border_radius, 12.5f);
    invoke("set_layer_speak_shift", json{{"idx", 1}, {"on", false}});
    invoke("set_layer_brighten_on_speak", json{{"idx", 1}, {"on", true}});
    invoke("set_layer_bounce", json{{"idx", 1}, {"on", true}});
    EXPECT_FALSE(layer(1).speak_shift);
    EXPECT_TRUE(layer(1).brighten_on_speak);
    EXPECT_TRUE(layer(1).bounce_on_speak);
    auto sent = room_->sent();
    // Two masks, then background, avatar, border, radius, speak shift, brighten and bounce make
    // nine. The unknown "Circle" counts too, although it left the layer without a mask.
    ASSERT_EQ(sent.size(), 9u) << "one style op per change";
    for (const auto& m : sent) EXPECT_EQ(m["target"], "bbbbbbbb");
    EXPECT_EQ(sent.back()["props"]["bounceOnSpeak"], true);
    // The last command set only the bounce, yet its op carries the radius set earlier: an op holds
    // the layer's other looks too.
    EXPECT_EQ(sent.back()["props"]["borderRadius"].get<double>(), 12.5);

    // The spaces around the name are kept; nothing is trimmed on this path.
    invoke("set_layer_name", json{{"idx", 1}, {"name", " Ann "}, {"title", ""}});
    EXPECT_EQ(layer(1).display_name, " Ann ");
    EXPECT_TRUE(room_->sent().empty()) << "name texts stay local";
}

TEST_F(LayerCommands, KeyColourAlwaysChangesLocallyAndIsSharedOnlyForPeersByArrangers) {
    host_mode(false);
    invoke("set_chroma", json{{"idx", 1}, {"on", true}});
    invoke("set_chroma_threshold", json{{"idx", 1}, {"t", 1.5}});
    EXPECT_TRUE(layer(1).chroma);
    // Setting the threshold by hand leaves chroma_auto on.
    EXPECT_TRUE(layer(1).chroma_auto);
    EXPECT_EQ(layer(1).threshold, 1.0f);
    EXPECT_TRUE(room_->sent().empty());

    host_mode(true);
    invoke("set_chroma_threshold", json{{"idx", 1}, {"t", 0.25}});
    // The host changes its own layer here, so two calls yield one message while both thresholds
    // change.
    invoke("set_chroma_threshold", json{{"idx", 0}, {"t", 0.25}});
    auto sent = room_->sent();
    ASSERT_EQ(sent.size(), 1u) << "the own layer's key colour is not shared";
    EXPECT_EQ(sent[0]["target"], "bbbbbbbb");
    EXPECT_EQ(layer(0).threshold, 0.25f);
}

TEST_F(LayerCommands, ManyLayerCommandsPassTheSameGate) {
    // What the first message of the host's call is: templates and the reset send the arrangement,
    // the shape and the border one style op per layer.
    const std::tuple<const char*, json, const char*> calls[] = {
        {"apply_template", json{{"name", "selfH"}}, "layout"},
        {"reset_layout", json::object(), "layout"},
        {"set_global_shape", json{{"shape", "circle"}}, "op"},
        {"set_global_border", json{{"width", 5}}, "op"}};
    for (const auto& [command, args, first] : calls) {
        // The refused call runs first in the same room; its empty message list shows that what
        // follows comes from the host's call alone.
        host_mode(false);
        const auto before = st().layers.snapshot();
        EXPECT_EQ(invoke(command, args).text, "null") << command;
        EXPECT_TRUE(room_->sent().empty()) << command;
        EXPECT_EQ(st().layers.snapshot().at(1).rect, before.at(1).rect) << command;

        host_mode(true);
        EXPECT_EQ(invoke(command, args).text, "null") << command;
        const auto sent = room_->sent();
        // Stops the test when nothing was sent, since front() on an empty list is undefined.
        ASSERT_FALSE(sent.empty()) << command;
        EXPECT_EQ(sent.front()["type"], first) << command;
    }
}

TEST_F(LayerCommands, NameCardStyleIsKeptWithinItsRangesAndShared) {
    testing::TempDataDir dir;
    // Mixes values outside their ranges with valid ones: size 0 becomes 1, a stroke of -1 becomes
    // 0, an alpha of 1.5 becomes 1 and the unreadable colour becomes black. The offset of -5
    // stays, as it may be negative.
    const json style{{"timing", "speaking"}, {"fontSize", 0},         {"offsetY", -5},      {"outerStroke", -1},
                     {"innerStroke", 2},     {"bold", false},         {"titleBold", true},  {"showTitle", false},
                     {"nameColor", "#FF0000"}, {"outerColor", "bad"}, {"innerColor", "#00ff00"}, {"nameBg", true},
                     {"nameBgColor", "#0000ff"}, {"nameBgAlpha", 1.5}, {"nameBgRadius", -2}, {"nameBgPill", true},
                     {"nameBgWidthPct", 80},  {"fontFamily", "Noto Sans"}};
    EXPECT_EQ(invoke("set_namecard_style", style).text, "null");
    const NamecardSettings s = st().layout.namecard.snapshot();
    EXPECT_EQ(s.font_size, 1.0f);
    EXPECT_EQ(s.offset_y, -5.0f);
    EXPECT_EQ(s.outer_stroke, 0.0f);
    EXPECT_EQ(s.name_color, (std::array<uint8_t, 3>{255, 0, 0}));
    EXPECT_EQ(s.outer_color, (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(s.name_bg_alpha, 1.0f);
    EXPECT_EQ(s.name_bg_radius, 0.0f);
    EXPECT_EQ(s.font_family, "Noto Sans");
    const auto sent = room_->sent();
    // The whole style travels in one message, not in one per field.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["type"], "namecard-style");
    EXPECT_EQ(sent[0]["timing"], "speaking");
}

}  // namespace
}  // namespace mirun::app::commands
