/*
 * Checks which messages each announcement puts on the wire, which conditions silence it, and how a
 * received name-card style is filtered. A Participant holds the state and collects its outgoing
 * messages; reading them with sent() empties the collection, so each read sees only what came
 * since the last. For the receiving side, a second Participant is handed messages through
 * handle_layout_message, as if they had come from the room.
 */
#include "app/layout/announce.hpp"

#include <gtest/gtest.h>

#include "app/layout/layout_sync.hpp"
#include "app/layout/layout_test_support.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

TEST(Announce, TheBadgeIsAnnouncedOnlyOnceItHasAPicture) {
    Participant p("me");
    send_char_badge(*p.st, true);
    EXPECT_TRUE(p.sent().empty());
    p.st->session.local_badge.lock()->img = "data:image/png;base64,AAAA";
    // The same badge is sent without and then with its picture. The first message is compared
    // whole, so a stray "img" would fail it.
    send_char_badge(*p.st, false);
    send_char_badge(*p.st, true);
    const auto sent = p.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (json{{"type", "charbadge"}, {"show", false}, {"size", 30}, {"offX", 0}, {"offY", 0}, {"border", 4}}));
    EXPECT_EQ(sent[1]["img"], "data:image/png;base64,AAAA");
}

TEST(Announce, BackgroundOffersFollowTheSwitchesAndOnlyTheHostSelects) {
    Participant p("me");
    *p.st->session.my_name.lock() = "Ann";
    *p.st->room_bg.my_room_bg.lock() = "data:image/png;base64,BBBB";
    *p.st->room_bg.my_room_bg_video.lock() = RoomBgVideoInfo{"ab", 10, 640, 360, 3000};
    send_room_bg_offer(*p.st, "peer2");
    withdraw_room_bg_offer(*p.st);
    send_room_bg_select(*p.st, std::nullopt);  // not host
    auto sent = p.sent();
    // Three calls but two messages, because the selection is dropped for a participant who is not
    // the host.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (json{{"type", "roombg-offer"}, {"img", "data:image/png;base64,BBBB"}, {"name", "Ann"},
                             {"to", "peer2"},
                             {"video", {{"hash", "ab"}, {"size", 10}, {"w", 640}, {"h", 360}, {"durMs", 3000}}}}));
    // Compared as text to pin that "img" is present and null, which is what tells a withdrawal
    // from an offer.
    EXPECT_EQ(sent[1].dump(), R"({"img":null,"type":"roombg-offer"})");

    p.set_host("me");
    send_room_bg_select(*p.st, "peer2");
    // No background has been chosen, so the owner is empty and there is no "rev".
    EXPECT_EQ(p.sent().at(0), (json{{"type", "roombg-select"}, {"owner", ""}, {"to", "peer2"}}));

    // This switch removes only the "video" key and the picture is still offered. The other one,
    // set below, silences offer, withdrawal and selection, even for the host.
    base::env::set_value("MIRUN_ROOMBG_VIDEO", "0");
    send_room_bg_offer(*p.st, std::nullopt);
    EXPECT_FALSE(p.sent().at(0).contains("video"));
    base::env::set_value("MIRUN_ROOMBG", "0");
    send_room_bg_offer(*p.st, std::nullopt);
    withdraw_room_bg_offer(*p.st);
    send_room_bg_select(*p.st, std::nullopt);
    EXPECT_TRUE(p.sent().empty());
    // Environment values belong to the whole process, so they are cleared for the tests that run
    // after this one.
    base::env::unset_value("MIRUN_ROOMBG");
    base::env::unset_value("MIRUN_ROOMBG_VIDEO");
}

TEST(Announce, TheEntryBackgroundIsAStyleOfTheOwnLayer) {
    Participant p("me");
    // The gradient is off here, so the second colour and the direction of 7 must not show up in
    // the first message. Once it is on, the colour goes out and 7 is capped to 4.
    EntryBackground bg{true, false, {1, 2, 3}, {4, 5, 6}, 7};
    *p.st->capture.entry_identity.lock() = EntryIdentity{"Ann", "", bg};
    send_entry_bg(*p.st);
    bg.grad = true;
    *p.st->capture.entry_identity.lock() = EntryIdentity{"Ann", "", bg};
    send_entry_bg(*p.st);
    const auto sent = p.sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], (json{{"type", "op"}, {"action", "style"}, {"target", "me"},
                             {"props", {{"bgColor", "#010203"}, {"bgColor2", "#010203"}, {"bgAlpha", 1.0}, {"bgGradDir", 0}}}}));
    EXPECT_EQ(sent[1]["props"]["bgColor2"], "#040506");
    EXPECT_EQ(sent[1]["props"]["bgGradDir"], 4);

    Participant sharing("me");
    *sharing.st->capture.entry_identity.lock() = EntryIdentity{"Ann", "", bg};
    // Sharing and an empty user id both end the call before anything is recorded. The checks
    // therefore look at the stored props as well as at the messages.
    sharing.st->capture.share_on.store(true);
    send_entry_bg(*sharing.st);
    Participant unknown("");
    *unknown.st->capture.entry_identity.lock() = EntryIdentity{"Ann", "", bg};
    send_entry_bg(*unknown.st);
    EXPECT_TRUE(sharing.sent().empty());
    EXPECT_TRUE(sharing.st->layout.layout_host.lock()->props.empty());
    EXPECT_TRUE(unknown.st->layout.layout_host.lock()->props.empty());
}

TEST(Announce, TheNameCardStyleTravelsWithoutItsFontAndIsClampedOnArrival) {
    Participant host("hh");
    host.set_host("hh");
    host.set_mode("host");
    // Set to something other than the default so that it would be noticed if it travelled.
    host.st->layout.namecard.lock()->font_family = "Some Font";
    share_namecard_style(*host.st);
    // Passed through relayed so that it carries the "from" by which the receiver decides whether
    // the sender may restyle.
    const json sent = host.relayed(host.sent().at(0));
    EXPECT_EQ(sent.size(), 19u);  // 17 keys, the type and "from"
    EXPECT_FALSE(sent.contains("fontFamily"));

    Participant guest("gg", false);
    guest.set_host("hh");
    guest.set_mode("host");
    share_namecard_style(*guest.st);  // not host: sends nothing (and has no client anyway)
    json changed = sent;
    // Each value meets a different rule: 0 is raised to 1, 1.5 is lowered to 1, "700" is not
    // "bold", "red" falls to black, and "3" is text where a number is needed, so the offset keeps
    // its default.
    changed.update(json{{"fontSize", 0}, {"nameBgAlpha", 1.5}, {"fontWeight", "700"}, {"nameColor", "red"},
                        {"offsetY", "3"}});
    handle_layout_message(*guest.st, changed);
    NamecardSettings nc = *guest.st->layout.namecard.lock();
    EXPECT_EQ(nc.font_size, 1.0f);
    EXPECT_EQ(nc.name_bg_alpha, 1.0f);
    EXPECT_FALSE(nc.bold);
    EXPECT_EQ(nc.name_color, (std::array<uint8_t, 3>{0, 0, 0}));
    EXPECT_EQ(nc.offset_y, NamecardSettings{}.offset_y);
    EXPECT_EQ(nc.font_family, NamecardSettings{}.font_family);

    // In host mode a style from anyone but the host is dropped whole, so the size stays at 1
    // instead of becoming 50.
    json from_other = changed;
    from_other["from"] = "xx";
    from_other["fontSize"] = 50;
    handle_layout_message(*guest.st, from_other);
    EXPECT_EQ(guest.st->layout.namecard.lock()->font_size, 1.0f);

    // With mode B on and a card set aside, the 40 must land in that card while the live one keeps
    // its 1.
    guest.st->layout.mode_b.store(true);
    *guest.st->layout.a_namecard.lock() = NamecardSettings{};
    changed["fontSize"] = 40;
    handle_layout_message(*guest.st, changed);
    EXPECT_EQ(guest.st->layout.namecard.lock()->font_size, 1.0f);
    EXPECT_EQ(guest.st->layout.a_namecard.lock()->value().font_size, 40.0f);
}

TEST(Announce, AReceivedNameCardStyleIsHeldInTheSettersRanges) {
    Participant guest("gg", false);
    // Not in host mode, so any member may restyle; 1e30 once grew every card past a gigabyte.
    handle_layout_message(*guest.st, json{{"type", "namecard-style"}, {"from", "xx"}, {"fontSize", 1e30},
                                          {"offsetY", -1e30}, {"outerStroke", 1e30}, {"innerStroke", 1e30},
                                          {"nameBgRadius", 1e30}, {"nameBgWidthPct", 1e30}});
    const NamecardSettings nc = *guest.st->layout.namecard.lock();
    EXPECT_EQ(nc.font_size, kNamecardFontSizeMax);
    // The offset may be negative, so it is held at the lower end too; the other values here
    // already have a floor of 0 or 1.
    EXPECT_EQ(nc.offset_y, -kNamecardOffsetMax);
    EXPECT_EQ(nc.outer_stroke, kNamecardStrokeMax);
    EXPECT_EQ(nc.inner_stroke, kNamecardStrokeMax);
    EXPECT_EQ(nc.name_bg_radius, kNamecardRadiusMax);
    EXPECT_EQ(nc.name_bg_width_pct, kNamecardWidthPctMax);
}

}  // namespace
}  // namespace mirun::app::layout
