/*
 * Checks the routing of direct messages in both directions and the own-id test, by watching what
 * changes in a participant's state, its log and its sent messages.
 */
#include "app/layout/app_messages.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_test_support.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

// In host mode only "hh" may arrange. The same message, which names "hh" as its sender, leaves x
// at 0.1 on the channel of "zz" and moves it to 0.7 on that of "hh".
TEST(AppMessages, TheChannelsPeerIsTheSenderWhateverTheMessageSays) {
    Participant p("me");
    p.set_mode("host");
    p.set_host("hh");
    p.add_layer("peer:aa");
    const json move{{"type", "op"}, {"action", "resize"}, {"target", "aa"}, {"x", 0.7}, {"y", 0}, {"w", 0.1},
                    {"h", 0.1}, {"from", "hh"}};
    handle_dc_app_message(*p.st, "zz", move);
    EXPECT_EQ(p.layer("peer:aa")->rect.x, 0.1f);
    handle_dc_app_message(*p.st, "hh", move);
    EXPECT_EQ(p.layer("peer:aa")->rect.x, 0.7f);

    // The line for a dropped kind is logged at debug level, so the filter is opened for the
    // capture and set to "info" at the end.
    base::log::set_filter("debug");
    base::log::Capture capture;
    handle_dc_app_message(*p.st, "hh", json{{"type", "host-fps"}, {"cap", 10}});
    // The cap keeps its initial 60 even though the sender is the host.
    EXPECT_EQ(p.st->layout.host_fps_cap.load(), 60u);
    EXPECT_TRUE(capture.contains("DC アプリメッセージ: 未対応の既知型（無視）"));
    // Without its rectangle a "srcrect" is no source-crop message and goes to the layout side.
    handle_dc_app_message(*p.st, "hh", json{{"type", "srcrect"}});
    // Still 1, from "host-fps" above: this message took the other branch.
    EXPECT_EQ(capture.count("未対応の既知型"), 1u);
    base::log::set_filter("info");
}

TEST(AppMessages, OnePeerGetsItsMessageOverTheQueueElseThroughTheServiceWithTo) {
    Participant p("me");
    send_app_message(*p.st, "aa", json{{"type", "trimcmd"}});
    EXPECT_EQ(p.sent().at(0), (json{{"type", "trimcmd"}, {"to", "aa"}}));

    // Filling the slot is what switches the route; the service then sees nothing and the value has
    // no "to".
    auto [tx, rx] = base::make_channel<net::PeerMessage>();
    *p.st->session.peer_message_tx.lock() = tx;
    send_app_message(*p.st, "aa", json{{"type", "trimcmd"}});
    EXPECT_TRUE(p.sent().empty());
    auto queued = rx.try_recv();
    ASSERT_TRUE(queued);
    EXPECT_EQ(queued->peer, "aa");
    EXPECT_EQ(*queued->value, (json{{"type", "trimcmd"}}));

    Participant alone("me", false);
    send_app_message(*alone.st, "aa", json{{"type", "trimcmd"}});  // dropped quietly
}

TEST(AppMessages, OnlyTheOwnNonEmptyIdIsSelf) {
    Participant p("me", false);
    EXPECT_TRUE(is_self(*p.st, "me"));
    EXPECT_FALSE(is_self(*p.st, "mf"));
    // Both ids are empty here and would compare equal without the early return in is_self.
    Participant nobody("", false);
    EXPECT_FALSE(is_self(*nobody.st, ""));
}

}  // namespace
}  // namespace mirun::app::layout
