/*
 * Feeds layout messages to one participant and checks what it takes over, then checks what it
 * sends itself. Receiver tests pass JSON straight to handle_layout_message or set_shared_order and
 * look in two places: the layer list, and the layout_host record, which can also hold state for
 * ids that have no layer here. Sender tests read the queued messages back through sent(), which
 * empties the queue. Layer names and wire ids differ: peer:aa travels as aa, an item under its
 * full name, and the own layer as the participant's id. The layer list runs back to front, while
 * an order on the wire runs front first.
 */
#include "app/layout/layout_sync.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "app/layout/layout_test_support.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

// Carries all four coordinates, so nothing has to be filled in from the current place. Tests in
// which the sender does not matter pass an empty from.
json resize(const std::string& from, const std::string& target, double x) {
    return json{{"type", "op"}, {"action", "resize"}, {"target", target}, {"x", x}, {"y", 0.2}, {"w", 0.3},
                {"h", 0.4}, {"from", from}};
}

// Mode host/self x sender host/other x kind: whether the receiver takes the message.
TEST(LayoutReceiver, TheAuthorityMatrix) {
    // One row of message kinds: message builds it for a given sender, and applied looks for its
    // effect in the receiver. The probe gets the sender too, because the own-style row changes a
    // layer named after the sender.
    struct Kind {
        const char* name;
        std::function<json(const std::string& from)> message;
        std::function<bool(Participant&, const std::string& from)> applied;
    };
    // Each probe must be false on a fresh participant, or a dropped message would look applied.
    // For zorder this works because peer:hh is added last, so peer:bb ends the list only if the
    // order was taken.
    const Kind kinds[] = {
        {"op resize", [](auto& f) { return resize(f, "aa", 0.7); },
         [](Participant& p, const std::string&) { return p.layer("peer:aa")->rect.x == 0.7f; }},
        {"op zorder",
         [](auto& f) { return json{{"type", "op"}, {"action", "zorder"}, {"order", {"bb", "aa"}}, {"from", f}}; },
         [](Participant& p, const std::string&) { return p.names().back() == "peer:bb"; }},
        {"lock", [](auto& f) { return json{{"type", "lock"}, {"target", "aa"}, {"by", "x"}, {"from", f}}; },
         [](Participant& p, const std::string&) { return p.layer("peer:aa")->locked; }},
        {"layout positions",
         [](auto& f) {
             // The extra braces make positions an array holding one object; with one pair fewer,
             // nlohmann would build a plain object.
             return json{{"type", "layout"},
                         {"positions", {{{"id", "aa"}, {"x", 0.6}, {"y", 0}, {"w", 0.2}, {"h", 0.2}}}},
                         {"from", f}};
         },
         [](Participant& p, const std::string&) { return p.layer("peer:aa")->rect.x == 0.6f; }},
        {"layout mode", [](auto& f) { return json{{"type", "layout"}, {"mode", "free"}, {"from", f}}; },
         [](Participant& p, const std::string&) { return p.st->layout.layout_host.lock()->mode == "free"; }},
        {"own style",
         [](auto& f) {
             // Target and sender are the same id here, which is what makes the style the sender's
             // own.
             return json{{"type", "op"}, {"action", "style"}, {"target", f}, {"props", {{"borderWidth", 9}}}, {"from", f}};
         },
         [](Participant& p, const std::string& f) { return p.layer("peer:" + f)->border_width == 9.0f; }},
        {"others' style",
         [](auto& f) {
             // The target is fixed to aa, and the matrix sends as hh or bb, so this is a style for
             // somebody else.
             return json{{"type", "op"}, {"action", "style"}, {"target", "aa"}, {"props", {{"borderWidth", 9}}}, {"from", f}};
         },
         [](Participant& p, const std::string&) { return p.layer("peer:aa")->border_width == 9.0f; }},
    };
    // One row per receiver mode and sender, where hh is the host and bb an ordinary member. In
    // host mode bb gets through with its own style alone; in self mode it is refused nothing but
    // the mode change.
    struct Expect {
        std::string mode, sender;
        bool op, zorder, lock, positions, mode_change, own_style, others_style;
    } matrix[] = {
        {"host", "hh", true, true, true, true, true, true, true},
        {"host", "bb", false, false, false, false, false, true, false},
        {"self", "hh", true, true, true, true, true, true, true},
        {"self", "bb", true, true, true, true, false, true, true},
    };
    for (const auto& e : matrix) {
        // Indexed by k alongside kinds, so both must keep the same order. A new kind needs a flag
        // in Expect, a value in every row and an entry here.
        const bool expected[] = {e.op, e.zorder, e.lock, e.positions, e.mode_change, e.own_style, e.others_style};
        for (size_t k = 0; k < std::size(kinds); ++k) {
            // A fresh participant per cell keeps an applied message from satisfying the probe of
            // the next kind.
            Participant p("me");
            p.add_layer("peer:aa");
            p.add_layer("peer:bb");
            p.add_layer("peer:hh");
            p.set_host("hh");
            p.set_mode(e.mode);
            handle_layout_message(*p.st, kinds[k].message(e.sender));
            EXPECT_EQ(kinds[k].applied(p, e.sender), expected[k]) << e.mode << " " << e.sender << " " << kinds[k].name;
        }
    }
}

// Covers where x, y, w and h come from when a message leaves some out, and that received values
// are not clamped.
TEST(LayoutReceiver, RectanglesTakeMissingKeysFromTheCurrentPlace) {
    Participant p("me");
    p.add_layer("peer:aa", {0.1f, 0.1f, 0.5f, 0.5f});
    // Only x is sent, so y, w and h come from the layer: 0.1, 0.1, 0.5, 0.5 becomes 0.3, 0.1, 0.5,
    // 0.5, in the layer and in the record alike.
    handle_layout_message(*p.st, json{{"type", "op"}, {"action", "resize"}, {"target", "aa"}, {"x", 0.3}});
    const NormRect moved{0.3f, 0.1f, 0.5f, 0.5f};
    EXPECT_EQ(p.layer("peer:aa")->rect, moved);
    EXPECT_EQ(p.st->layout.layout_host.lock()->rects.at("aa"), moved);

    // Membership gets the id accepted, so the drop that follows can only come from the missing h.
    p.st->layout.layout_host.lock()->members.insert("zz");  // a member whose picture is not here
    // With neither a layer nor a recorded rectangle for zz there is nothing to take h from, so no
    // rectangle is stored.
    json partial{{"type", "op"}, {"action", "move"}, {"target", "zz"}, {"x", 0.1}, {"y", 0.1}, {"w", 0.1}};
    handle_layout_message(*p.st, partial);
    EXPECT_FALSE(p.st->layout.layout_host.lock()->rects.contains("zz"));
    // Once all four values are there, the place is recorded although no layer exists yet.
    partial["h"] = 0.2;
    handle_layout_message(*p.st, partial);
    EXPECT_EQ(p.st->layout.layout_host.lock()->rects.at("zz"), (NormRect{0.1f, 0.1f, 0.1f, 0.2f}));

    // Kept as received; drawing bounds them.
    handle_layout_message(*p.st, resize("", "aa", -2));
    EXPECT_EQ(p.layer("peer:aa")->rect.x, -2.0f);
}

// The participant's own id is cc and its own layer is the avatar image, so cc in an order means
// that layer.
TEST(LayoutReceiver, AnOrderBringsTheNamedLayersToTheFrontFrontFirst) {
    Participant p("cc");
    p.set_own_layer("avatar image");
    for (const char* n : {"image:1", "peer:aa", "peer:bb", "avatar image"}) p.add_layer(n);
    // The named layers move to the end of the list in reverse, so aa, named first, comes last and
    // lies on top. The unnamed image:1 and peer:bb stay behind them in their old order.
    set_shared_order(*p.st, {"aa", "cc"});
    EXPECT_EQ(p.names(), (std::vector<std::string>{"image:1", "peer:bb", "avatar image", "peer:aa"}));

    // Unknown and repeated ids do no harm: this amounts to aa alone, which is already on top.
    set_shared_order(*p.st, {"zz", "aa", "zz", "aa"});
    EXPECT_EQ(p.names(), (std::vector<std::string>{"image:1", "peer:bb", "avatar image", "peer:aa"}));
    // set_shared_order records the list as given, even when no layer matches, and no layer gets
    // lost over it. The filtering of unknown ids shows up in handle_layout_message instead.
    set_shared_order(*p.st, {"yy"});
    EXPECT_EQ(p.st->layout.layout_host.lock()->order, std::vector<std::string>{"yy"});
    EXPECT_EQ(p.names().size(), 4u);
    // An empty order is valid: it clears the record and leaves the stack as it was.
    handle_layout_message(*p.st, json{{"type", "op"}, {"action", "zorder"}, {"order", json::array()}});
    EXPECT_TRUE(p.st->layout.layout_host.lock()->order.empty());
    EXPECT_EQ(p.names().back(), "peer:aa");
}

TEST(LayoutReceiver, LocksIgnoreTheOwnEchoAndAreRememberedWithoutALayer) {
    Participant p("me");
    p.add_layer("peer:aa");
    // The message comes from the receiver's own id, so it is taken for an echo and changes
    // nothing; the same lock from bb works.
    handle_layout_message(*p.st, json{{"type", "lock"}, {"target", "aa"}, {"from", "me"}});
    EXPECT_FALSE(p.layer("peer:aa")->locked);
    handle_layout_message(*p.st, json{{"type", "lock"}, {"target", "aa"}, {"from", "bb"}});
    EXPECT_TRUE(p.layer("peer:aa")->locked);
    p.st->layout.layout_host.lock()->members.insert("qq");  // in the room, its picture not here yet
    handle_layout_message(*p.st, json{{"type", "unlock"}, {"target", "qq"}, {"from", "bb"}});
    // The unlock is stored as an explicit false, not as a missing entry, so
    // apply_shared_layout_to_layer can set it on the layer once it appears.
    EXPECT_EQ(p.st->layout.layout_host.lock()->locks.at("qq"), false);
}

// Every kind of layout message about an id the room never had is dropped; a member's is kept.
TEST(LayoutReceiver, IdsTheRoomNeverHadAreNotKept) {
    // A complete rectangle, so that a dropped position can only be due to its id.
    auto place = [](const std::string& id) { return json{{"id", id}, {"x", 0.5}, {"y", 0.5}, {"w", 0.1}, {"h", 0.1}}; };
    // Between them the kinds fill all three maps checked below: resize, move and positions write
    // rects, style writes props, and lock writes locks.
    const std::vector<std::function<json(const std::string&)>> kinds = {
        [](const std::string& id) { return resize("bb", id, 0.5); },
        [](const std::string& id) {
            return json{{"type", "op"}, {"action", "move"}, {"target", id}, {"x", 0.5}, {"y", 0.5}, {"w", 0.1},
                        {"h", 0.1}, {"from", "bb"}};
        },
        [](const std::string& id) {
            return json{{"type", "op"}, {"action", "style"}, {"target", id}, {"props", {{"borderWidth", 3}}}, {"from", "bb"}};
        },
        [](const std::string& id) { return json{{"type", "lock"}, {"target", id}, {"from", "bb"}}; },
        [&](const std::string& id) { return json{{"type", "layout"}, {"positions", {place(id)}}, {"from", "bb"}}; },
    };
    // The id check has to hold in mode B as well, where places are still recorded though not
    // shown.
    for (const bool mode_b : {false, true}) {
        Participant p("me");
        p.add_layer("peer:bb");
        p.st->layout.mode_b.store(mode_b);
        // Four ways to be known: mm is a member without a layer, bb has a layer, me is the
        // receiver itself, and item:bb:1 is in the room's item list. An item's owner is not
        // enough, so item:bb:2 is dropped although bb is here.
        p.st->layout.layout_host.lock()->members.insert("mm");
        p.st->room_items.room_items.lock()->emplace("item:bb:1", RoomItem{});
        for (size_t k = 0; k < kinds.size(); ++k) {
            for (const std::string id : {"fresh01", "item:bb:2", "item:zz:1"}) handle_layout_message(*p.st, kinds[k](id));
            for (const std::string id : {"mm", "bb", "me", "item:bb:1"}) handle_layout_message(*p.st, kinds[k](id));
        }
        // A received order is filtered id by id, not refused as a whole: fresh01 goes and bb
        // stays.
        handle_layout_message(*p.st, json{{"type", "op"}, {"action", "zorder"}, {"order", {"fresh01", "bb"}}, {"from", "bb"}});
        auto lh = p.st->layout.layout_host.lock();
        for (const std::string id : {"fresh01", "item:bb:2", "item:zz:1"}) {
            // One entry in any of the three maps is a failure here, while a known id must be in
            // all three.
            EXPECT_FALSE(lh->rects.contains(id) || lh->props.contains(id) || lh->locks.contains(id)) << id << mode_b;
        }
        for (const std::string id : {"mm", "bb", "me", "item:bb:1"}) {
            EXPECT_TRUE(lh->rects.contains(id) && lh->props.contains(id) && lh->locks.contains(id)) << id << mode_b;
        }
        EXPECT_EQ(lh->order, std::vector<std::string>{"bb"});
    }
}

TEST(LayoutReceiver, MalformedPartsAreSkippedAndTheRestApplied) {
    Participant p("me");
    p.add_layer("peer:aa");
    p.add_layer("peer:bb");
    const auto before = p.names();
    // A type that is not a string, an unknown action and a message that is not an object must each
    // pass without throwing or touching the stack.
    handle_layout_message(*p.st, json{{"type", 42}});
    handle_layout_message(*p.st, json{{"type", "op"}, {"action", "delete"}, {"target", "aa"}});
    handle_layout_message(*p.st, json::array({1, 2}));
    EXPECT_EQ(p.names(), before);
    // The first entry has a null x and the second no id. The third must still be applied, so one
    // bad entry does not end the loop over positions.
    handle_layout_message(*p.st, json{{"type", "layout"},
                                      {"positions",
                                       {{{"id", "aa"}, {"x", nullptr}, {"y", 0}, {"w", 1}, {"h", 1}},
                                        {{"x", 0}, {"y", 0}, {"w", 1}, {"h", 1}},
                                        {{"id", "bb"}, {"x", 0.25}, {"y", 0}, {"w", 0.5}, {"h", 0.5}}}}});
    EXPECT_EQ(p.layer("peer:aa")->rect.x, 0.1f);
    EXPECT_EQ(p.layer("peer:bb")->rect, (NormRect{0.25f, 0, 0.5f, 0.5f}));
}

// In mode B the received place goes into the record while the layer stays put; locks and styles
// still reach the layer.
TEST(LayoutReceiver, ModeBKeepsReceivedPlacesAndOrderAside) {
    Participant p("me");
    p.add_layer("peer:aa");
    p.add_layer("peer:bb");
    p.st->layout.mode_b.store(true);
    handle_layout_message(*p.st, resize("", "aa", 0.9));
    handle_layout_message(*p.st, json{{"type", "op"}, {"action", "zorder"}, {"order", {"aa"}}});
    handle_layout_message(*p.st, json{{"type", "lock"}, {"target", "aa"}, {"from", "x"}});
    handle_layout_message(*p.st,
                          json{{"type", "op"}, {"action", "style"}, {"target", "aa"}, {"props", {{"borderWidth", 8}}}});
    const auto aa = *p.layer("peer:aa");
    EXPECT_EQ(aa.rect.x, 0.1f);
    // Had the order been applied, aa would have moved to the end of the list; bb is still there
    // because it was added last.
    EXPECT_EQ(p.names().back(), "peer:bb");
    EXPECT_TRUE(aa.locked);
    EXPECT_EQ(aa.border_width, 8.0f);
    EXPECT_EQ(p.st->layout.layout_host.lock()->rects.at("aa").x, 0.9f);
}

TEST(LayoutReceiver, TheComposeLockFreezesPlacesButNotStyles) {
    Participant p("me");
    p.add_layer("peer:aa");
    p.st->layout.compose_locked.store(true);
    // Both ways of moving a layer are tried, the single op and the layout message, since each has
    // to respect the compose lock.
    handle_layout_message(*p.st, resize("", "aa", 0.9));
    handle_layout_message(*p.st,
                          json{{"type", "layout"}, {"positions", {{{"id", "aa"}, {"x", 0.8}, {"y", 0}, {"w", 1}, {"h", 1}}}}});
    handle_layout_message(*p.st,
                          json{{"type", "op"}, {"action", "style"}, {"target", "aa"}, {"props", {{"borderWidth", 8}}}});
    EXPECT_EQ(p.layer("peer:aa")->rect.x, 0.1f);
    EXPECT_EQ(p.layer("peer:aa")->border_width, 8.0f);
}

TEST(LayoutSenders, RectLockAndOrderGoToTheRoomUnderTheirWireIds) {
    Participant p("me");
    // Makes camera the own layer, which is why its rectangle goes out under the id me.
    p.set_own_layer("camera");
    *p.st->session.my_name.lock() = "Ann";
    for (const char* n : {"image:1", "peer:aa", "item:aa:2", "camera"}) p.add_layer(n);
    // JSON has no NaN, so the height arrives as null. The width 0.1f widens to the double
    // 0.10000000149011612, while 0.5 and 0.25 are exact.
    send_layer_rect(*p.st, "camera", {0.5f, 0.25f, 0.1f, std::nanf("")});
    send_layer_rect(*p.st, "item:aa:2", {0, 0, 1, 1});
    send_layer_rect(*p.st, "image:1", {0, 0, 1, 1});
    send_layer_lock(*p.st, "peer:aa", true);
    send_layer_lock(*p.st, "item:aa:2", false);
    send_z_order(*p.st);
    const auto sent = p.sent();
    // Six calls give five messages: image:1 has no wire id, so its rectangle is not sent.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], (json{{"type", "op"}, {"action", "resize"}, {"target", "me"}, {"x", 0.5}, {"y", 0.25},
                             {"w", 0.10000000149011612}, {"h", nullptr}}));
    EXPECT_EQ(sent[1]["target"], "item:aa:2");
    EXPECT_EQ(sent[2], (json{{"type", "lock"}, {"target", "aa"}, {"by", "Ann"}}));
    EXPECT_EQ(sent[3], (json{{"type", "unlock"}, {"target", "item:aa:2"}}));
    // The list image:1, peer:aa, item:aa:2, camera is reversed to put the front first, and the
    // image is left out.
    EXPECT_EQ(sent[4], (json{{"type", "op"}, {"action", "zorder"}, {"order", {"me", "item:aa:2", "aa"}}}));

    // Without a signalling client nothing can be sent, yet the lock must still be recorded
    // locally.
    Participant offline("me", false);
    offline.add_layer("peer:aa");
    send_layer_lock(*offline.st, "peer:aa", true);
    EXPECT_TRUE(offline.st->layout.layout_host.lock()->locks.at("aa"));
    // In mode B all three senders stay silent. The earlier sent() emptied the queue, so anything
    // found at the end would come from these calls.
    p.st->layout.mode_b.store(true);
    send_layer_rect(*p.st, "camera", {0, 0, 1, 1});
    send_layer_lock(*p.st, "peer:aa", false);
    send_z_order(*p.st);
    EXPECT_TRUE(p.sent().empty());
}

}  // namespace
}  // namespace mirun::app::layout
