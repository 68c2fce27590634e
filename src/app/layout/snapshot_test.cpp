#include "app/layout/snapshot.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_sync.hpp"
#include "app/layout/layout_test_support.hpp"
#include "app/layout/style_props.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

// A host whose list holds peer A, its own camera and a room item, back to front.
Participant host_with_three_layers() {
    Participant h("h0000001");
    h.set_own_layer("camera");
    h.set_host("h0000001");
    h.add_layer("peer:aaaa0001");
    h.add_layer("camera", {0.15f, 0.25f, std::nanf(""), 0.5f});
    h.add_layer("item:aaaa0001:0");
    h.add_layer("image:3");
    auto layers = h.st->layers.lock();
    (*layers)[1].chroma = true;
    (*layers)[1].avatar_scale = 2;
    return h;
}

TEST(Snapshot, TheHostSendsItsSynchronisedLayersFrontFirst) {
    Participant h = host_with_three_layers();
    h.set_mode("Self");
    send_snapshot(*h.st, "bbbb0002");
    auto sent = h.sent();
    ASSERT_EQ(sent.size(), 1u);
    const json& s = sent[0];
    EXPECT_EQ(s["type"], "snapshot");
    EXPECT_EQ(s["to"], "bbbb0002");
    EXPECT_EQ(s["hostId"], "h0000001");
    EXPECT_EQ(s["mode"], "host");
    EXPECT_EQ(s["order"], (json{"item:aaaa0001:0", "h0000001", "aaaa0001"}));
    ASSERT_EQ(s["layers"].size(), 3u);
    const json& own = s["layers"]["h0000001"];
    EXPECT_EQ(own["nx"], 0.15000000596046448);
    EXPECT_TRUE(own["nw"].is_null());
    for (const char* k : {"ckMode", "ckColor", "ckThreshold"}) EXPECT_FALSE(own.contains(k)) << k;
    EXPECT_EQ(own["avatarScale"], 2.0);
    EXPECT_EQ(s["layers"]["aaaa0001"].size(), 23u);

    h.st->capture.share_on.store(true);
    *h.st->capture.own_layer_name.lock() = "game screen";
    h.add_layer("game screen");
    {
        auto layers = h.st->layers.lock();
        layers->back().avatar_scale = 3;
        layers->back().mask = MaskShape::circle;
    }
    send_snapshot(*h.st, "bbbb0002");
    sent = h.sent();
    const json& shared = sent.at(0)["layers"]["h0000001"];
    EXPECT_EQ(shared["avatarScale"], 1.0);
    EXPECT_EQ(shared["circleMode"], false);
    EXPECT_FALSE(shared.contains("bgColor"));

    Participant guest("g0000001");
    guest.set_host("h0000001");
    send_snapshot(*guest.st, "bbbb0002");
    EXPECT_TRUE(guest.sent().empty());
}

TEST(Snapshot, ANewcomerTakesTheHostsLayout) {
    Participant h = host_with_three_layers();
    send_snapshot(*h.st, "bbbb0002");
    const json relayed = h.relayed(h.sent().at(0));

    Participant b("bbbb0002");
    b.set_host("old-room-host");  // left over from an earlier room
    b.st->session.joined_with_peers.store(true);
    *b.st->capture.layout_pending.lock() = "camera";
    b.add_layer("peer:h0000001");
    b.add_layer("peer:aaaa0001");
    // Another member that names itself host is not heard, however early it comes.
    json first = relayed;
    first["from"] = first["hostId"] = "cccc0003";
    first["mode"] = "self";
    first["layers"] = json{{"aaaa0001", {{"nx", 0.7}, {"ny", 0.7}, {"nw", 0.1}, {"nh", 0.1}}}};
    handle_layout_message(*b.st, first);
    EXPECT_EQ(b.st->layout.layout_host.lock()->host_id, "old-room-host");
    EXPECT_EQ(b.layer("peer:aaaa0001")->rect.x, 0.1f);
    EXPECT_TRUE(b.st->session.joined_with_peers.load());
    handle_layout_message(*b.st, relayed);
    EXPECT_EQ(b.layer("peer:aaaa0001")->rect.x, 0.1f);  // nor the host before it said so
    b.set_host("h0000001");  // the room's host greets a newcomer with its claim first
    handle_layout_message(*b.st, relayed);
    EXPECT_EQ(b.st->layout.layout_host.lock()->host_id, "h0000001");
    EXPECT_EQ(b.st->layout.layout_host.lock()->mode, "host");
    const auto own = *b.layer("peer:h0000001");
    EXPECT_EQ(own.rect.x, 0.1f);  // the NaN width left the rectangle alone
    EXPECT_EQ(own.avatar_scale, 2.0f);
    EXPECT_FALSE(own.chroma);  // the host's key colour stays with the host
    EXPECT_EQ(b.names(), (std::vector<std::string>{"peer:aaaa0001", "peer:h0000001"}));
    EXPECT_FALSE(b.st->session.joined_with_peers.load());
    EXPECT_FALSE(b.st->capture.layout_pending.lock()->has_value());
    // Stored styles carry no rectangle that could later be laid over a current one.
    EXPECT_FALSE(b.st->layout.layout_host.lock()->props.at("aaaa0001").get().contains("nx"));

    // After it, too, a self-named host other than the known one is dropped.
    handle_layout_message(*b.st, first);
    EXPECT_EQ(b.st->layout.layout_host.lock()->host_id, "h0000001");
    EXPECT_EQ(b.st->layout.layout_host.lock()->mode, "host");
    json forged = relayed;
    forged["from"] = "cccc0003";
    Participant fresh("dddd0004");
    handle_layout_message(*fresh.st, forged);
    EXPECT_FALSE(fresh.st->layout.layout_host.lock()->host_id);
    // Nor does one that knows no host take a self-named one.
    handle_layout_message(*fresh.st, first);
    EXPECT_FALSE(fresh.st->layout.layout_host.lock()->host_id);
}

TEST(Snapshot, InModeBTheRecordedLayoutIsSentEvenForLayersThatLeft) {
    Participant h("h0000001");
    h.set_host("h0000001");
    h.add_layer("peer:aaaa0001", {0.6f, 0.6f, 0.2f, 0.2f});
    {
        auto lh = h.st->layout.layout_host.lock();
        lh->rects["aaaa0001"] = {0.1f, 0.2f, 0.3f, 0.4f};
        lh->rects["gone0009"] = {0.5f, 0.5f, 0.1f, 0.1f};
        lh->props["aaaa0001"] = base::JsonBox(json{{"circleMode", true}});
        lh->order = {"gone0009", "aaaa0001"};
    }
    h.st->layout.mode_b.store(true);
    // A stale rectangle in the style record (as an older program kept it) does not win.
    apply_shared_style(*h.st, "aaaa0001", json{{"nx", 0.9}, {"borderWidth", 2}});
    auto snap = build_layout_snapshot(*h.st);
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->order, (std::vector<std::string>{"gone0009", "aaaa0001"}));
    EXPECT_EQ(snap->layers["aaaa0001"]["nx"], 0.10000000149011612);
    EXPECT_EQ(snap->layers["aaaa0001"]["circleMode"], true);
    EXPECT_TRUE(snap->layers.contains("gone0009"));

    Participant none("");
    EXPECT_FALSE(build_layout_snapshot(*none.st));
}

TEST(Snapshot, ANewcomerIsToldThatTheComposeLockIsOn) {
    Participant h = host_with_three_layers();
    h.st->layout.compose_locked.store(true);
    send_snapshot(*h.st, "bbbb0002");
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (json{{"type", "composelock"}, {"locked", true}, {"to", "bbbb0002"}}));
}

TEST(Snapshot, ANewcomerIsToldWhichLayersAreLocked) {
    Participant h = host_with_three_layers();
    *h.st->session.my_name.lock() = "Hana";
    send_layer_lock(*h.st, "peer:aaaa0001", true);
    send_layer_lock(*h.st, "camera", true);
    send_layer_lock(*h.st, "camera", false);
    h.sent();
    // In personal mode too, the room's locks go out.
    h.st->layout.mode_b.store(true);
    send_snapshot(*h.st, "bbbb0002");
    const auto sent = h.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], (json{{"type", "lock"}, {"target", "aaaa0001"}, {"by", "Hana"}, {"to", "bbbb0002"}}));

    Participant b("bbbb0002");
    b.add_layer("peer:aaaa0001");
    b.add_layer("peer:h0000001");
    b.st->session.joined_with_peers.store(true);
    for (const auto& m : sent) handle_layout_message(*b.st, h.relayed(m));
    EXPECT_TRUE(b.layer("peer:aaaa0001")->locked);
    EXPECT_FALSE(b.layer("peer:h0000001")->locked);
}

}  // namespace
}  // namespace mirun::app::layout
