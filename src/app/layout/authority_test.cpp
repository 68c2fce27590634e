/*
 * Pins down the rights rules, the naming of layers on the wire and the choice of the local source.
 * Rights and naming are read from a participant whose own id, host, mode and own layer are set
 * step by step, so the order of the statements matters; the source choice needs only a list of
 * layers.
 */
#include "app/layout/authority.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_test_support.hpp"

namespace mirun::app::layout {
namespace {

using layout::testing::Participant;

// The mode is compared exactly, so "Host" and an empty mode restrict nobody. An empty own id is
// not the host, even when the recorded host id is empty too.
TEST(Authority, HostAndArrangeRightsFollowTheOwnIdTheHostIdAndTheMode) {
    struct Case {
        std::string me;
        std::optional<std::string> host;
        std::string mode;
        bool is_host, can_arrange;
    } cases[] = {
        {"", std::nullopt, "host", false, false}, {"", "", "host", false, false},
        {"aa", "aa", "host", true, true},         {"aa", "bb", "host", false, false},
        {"aa", std::nullopt, "host", false, false}, {"aa", "bb", "self", false, true},
        {"aa", "bb", "", false, true},           {"aa", "bb", "Host", false, true},
    };
    for (const auto& c : cases) {
        Participant p(c.me, false);
        p.st->layout.layout_host.lock()->host_id = c.host;
        p.set_mode(c.mode);
        EXPECT_EQ(is_host(*p.st), c.is_host) << c.me << "/" << c.host.value_or("none") << "/" << c.mode;
        EXPECT_EQ(can_arrange(*p.st), c.can_arrange) << c.me << "/" << c.host.value_or("none") << "/" << c.mode;
    }
}

TEST(Authority, SendersAreJudgedAgainstTheKnownHost) {
    Participant p("me", false);
    p.set_mode("host");
    EXPECT_FALSE(sender_is_host(*p.st, "hh"));
    EXPECT_FALSE(sender_may_arrange(*p.st, "hh"));  // no host known: nobody arranges
    p.set_host("hh");
    EXPECT_TRUE(sender_is_host(*p.st, "hh"));
    EXPECT_TRUE(sender_may_arrange(*p.st, "hh"));
    EXPECT_FALSE(sender_may_arrange(*p.st, "xx"));
    // An empty host id and an empty sender are equal as strings, yet the sender must be refused.
    p.set_host("");
    EXPECT_FALSE(sender_is_host(*p.st, ""));
    p.set_mode("self");
    EXPECT_TRUE(sender_may_arrange(*p.st, "xx"));
    // Outside host mode the sender is not looked at, so even an empty one may arrange.
    EXPECT_TRUE(sender_may_arrange(*p.st, ""));
}

TEST(Authority, WireIdsAndLayerKeysMapBothWays) {
    Participant p("c0ffee00", false);
    EXPECT_EQ(wire_id_of_layer(*p.st, "peer:ab12cd34"), "ab12cd34");
    EXPECT_EQ(wire_id_of_layer(*p.st, "peer:"), "");
    // Room items have no wire id in this function; sync_id_of_layer is the one that returns their
    // own name.
    EXPECT_EQ(wire_id_of_layer(*p.st, "item:ab12cd34:1"), std::nullopt);
    EXPECT_EQ(wire_id_of_layer(*p.st, "camera"), std::nullopt);  // nothing published yet
    // The own id without a published layer maps to nothing, not to "peer:c0ffee00".
    EXPECT_EQ(layer_key_of_wire_id(*p.st, "c0ffee00"), std::nullopt);
    // The empty id differs from the own id here, so it is treated like a peer's and only gets the
    // prefix.
    EXPECT_EQ(layer_key_of_wire_id(*p.st, ""), "peer:");

    p.set_own_layer("camera");
    EXPECT_EQ(wire_id_of_layer(*p.st, "camera"), "c0ffee00");
    EXPECT_EQ(layer_key_of_wire_id(*p.st, "c0ffee00"), "camera");
    EXPECT_EQ(layer_key_of_wire_id(*p.st, "item:ab12cd34:1"), "item:ab12cd34:1");
    EXPECT_EQ(layer_key_of_wire_id(*p.st, "ab12cd34"), "peer:ab12cd34");

    // While sharing, the own id belongs to "game screen" and "camera" has none, although "camera"
    // is still stored as the own layer. Clearing the flag is enough to bring it back.
    p.st->capture.share_on.store(true);
    EXPECT_EQ(wire_id_of_layer(*p.st, "game screen"), "c0ffee00");
    EXPECT_EQ(wire_id_of_layer(*p.st, "camera"), std::nullopt);
    EXPECT_EQ(layer_key_of_wire_id(*p.st, "c0ffee00"), "game screen");
    p.st->capture.share_on.store(false);
    EXPECT_EQ(layer_key_of_wire_id(*p.st, "c0ffee00"), "camera");

    Participant nobody("", false);
    nobody.set_own_layer("camera");
    EXPECT_EQ(wire_id_of_layer(*nobody.st, "camera"), std::nullopt);
    // Before a join the two directions differ: the empty id equals the empty own id and so finds
    // the own layer, while the line above shows that layer getting no wire id.
    EXPECT_EQ(layer_key_of_wire_id(*nobody.st, ""), "camera");
}

// The first two cases hold the same two preferred layers in opposite order and show that the
// earlier one wins. The fourth shows that peers, images, items and the game screen are not
// candidates.
TEST(Authority, TheLocalSourceIsTheAvatarOrFirstMonitorElseTheFirstOwnSource) {
    struct Case {
        std::vector<std::string> names;
        std::optional<std::string> picked;
    } cases[] = {
        {{"Camera 1", "WGC monitor 0", "avatar image"}, "WGC monitor 0"},
        {{"avatar image", "WGC monitor 0"}, "avatar image"},
        {{"peer:aa", "image:1", "item:aa:0", "game screen", "Window A", "Camera 1"}, "Window A"},
        {{"peer:aa", "image:1", "item:aa:0", "game screen"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases) {
        std::vector<LayerState> layers;
        // The current size serves as the index, so the layers are numbered in list order.
        for (const auto& n : c.names) layers.push_back(testing::test_layer(n, layers.size()));
        EXPECT_EQ(find_local_source_layer(layers), c.picked) << ::testing::PrintToString(c.names);
    }
}

}  // namespace
}  // namespace mirun::app::layout
