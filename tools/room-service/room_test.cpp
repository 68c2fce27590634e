// Room rules with recording members: who may take over a user id, who stays out after a kick,
// what is relayed and what the log shows of it.
#include "room.hpp"

#include <gtest/gtest.h>

#include "base/json_limits.hpp"
#include "base/log.hpp"
#include "service_log.hpp"

namespace mirun::room_service {
namespace {

using Json = nlohmann::json;

class Recorder : public Member {
public:
    using Member::Member;
    void send(Text text) override { got.push_back(Json::parse(*text)); }
    void close(uint16_t code, std::string reason) override { closed = std::to_string(code) + " " + reason; }
    std::vector<Json> got;
    std::string closed;
    std::vector<std::string> types() const {
        std::vector<std::string> t;
        for (auto& m : got) t.push_back(m.value("type", ""));
        return t;
    }
};

struct Room {
    int64_t now = 1'700'000'000'000;
    Hub hub{[this] { return now; }};
    // Connects and shows itself with a name card, as a program does.
    std::shared_ptr<Recorder> join(const std::string& user, const std::string& vid = "", const std::string& address = "") {
        auto m = arrive(user, vid, address);
        say(m, {{"type", "namecard"}, {"name", user}});
        return m;
    }
    // Connects and says nothing.
    std::shared_ptr<Recorder> arrive(const std::string& user, const std::string& vid = "", const std::string& address = "") {
        auto m = std::make_shared<Recorder>(user, vid, address);
        hub.join("ROOM22", m);
        return m;
    }
    void say(const std::shared_ptr<Recorder>& m, const Json& v) { hub.message("ROOM22", m, v.dump()); }
};

TEST(RoomRules, OnlyTheSameVidTakesOverAUserId) {
    struct Case {
        const char* first_vid;
        const char* second_vid;
        bool replaces;
    } cases[] = {
        {"v1", "v1", true},
        {"v1", "v2", false},
        {"v1", "", false},
        {"", "", false},  // nothing shows it is the same participant
        {"", "v1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.first_vid) + " then " + c.second_vid);
        Room r;
        auto first = r.join("aaaa0001", c.first_vid);
        auto other = r.join("bbbb0002");
        EXPECT_EQ(r.hub.user_id_in_use("ROOM22", "aaaa0001", c.second_vid), !c.replaces);
        auto second = r.join("aaaa0001", c.second_vid);
        if (c.replaces) {
            EXPECT_EQ(first->closed, "1000 replaced");
            EXPECT_EQ(second->types(), (std::vector<std::string>{"room-joined"}));
        } else {
            EXPECT_EQ(second->closed, "1008 user id in use");
            EXPECT_TRUE(second->got.empty());
            EXPECT_EQ(first->closed, "");
        }
        // Whoever holds the id now is the one the room relays for.
        r.say(other, {{"type", "speaking"}, {"active", true}});
        EXPECT_EQ((c.replaces ? second : first)->got.back().value("from", ""), "bbbb0002");
    }
}

TEST(RoomRules, KicksHoldUnderTheVidAsWell) {
    Room r;
    auto host = r.join("aaaa0001", "vh");
    auto guest = r.join("bbbb0002", "vg");
    r.say(host, {{"type", "room-kick"}, {"target", "bbbb0002"}, {"duration", 300}});
    EXPECT_EQ(guest->closed, "1000 kicked");

    auto renamed = r.join("cccc0003", "vg");
    EXPECT_EQ(renamed->closed, "1000 kicked");
    EXPECT_EQ(renamed->got.at(0), (Json{{"type", "kicked"}, {"until", r.now + 300'000}}));
    auto stranger = r.join("dddd0004", "vs");
    EXPECT_EQ(stranger->closed, "");
    // The id is banned with the install it was kicked under: another install may own it.
    auto vidless = r.join("bbbb0002");
    EXPECT_EQ(vidless->closed, "1000 kicked");
    auto owner = r.join("bbbb0002", "vo");
    EXPECT_EQ(owner->closed, "");
    // One kicked without a vid leaves nothing but its id to know it by.
    auto bare = r.join("eeee0005");
    r.now += kKickCooldownMs;
    r.say(host, {{"type", "room-kick"}, {"target", "eeee0005"}, {"duration", 300}});
    EXPECT_EQ(bare->closed, "1000 kicked");
    EXPECT_EQ(r.join("eeee0005", "ve")->closed, "1000 kicked");

    r.now += 300'000;  // the ban has run out
    auto later = r.join("cccc0003", "vg");
    EXPECT_EQ(later->closed, "");
}

TEST(RoomRules, MembersCannotSendTheServiceKinds) {
    Room r;
    auto a = r.join("aaaa0001");
    auto b = r.join("bbbb0002");
    b->got.clear();
    for (const char* kind : {"room-joined", "room-full", "room-locked", "room-lock-state", "room-lock-cooldown",
                             "room-kick-cooldown", "kicked", "peer-joined", "peer-left"}) {
        r.say(a, {{"type", kind}, {"userId", "bbbb0002"}, {"peers", Json::array()}});
        r.say(a, {{"type", kind}, {"to", "bbbb0002"}});
    }
    EXPECT_TRUE(b->got.empty()) << b->got.front().dump();
    r.say(a, {{"type", "roomitem"}, {"to", "bbbb0002"}});  // kinds the service does not know still pass
    EXPECT_EQ(b->got.at(0), (Json{{"type", "roomitem"}, {"to", "bbbb0002"}, {"from", "aaaa0001"}}));
}

TEST(RoomRules, OnlyAHostClaimTheRoomTakesIsRelayed) {
    Room r;
    auto host = r.join("aaaa0001");
    r.say(host, {{"type", "host-claim"}, {"hostId", "aaaa0001"}});  // as the first into a room does
    auto rogue = r.join("bbbb0002");
    auto newcomer = r.join("cccc0003");
    newcomer->got.clear();
    auto claims = [&] {
        size_t n = 0;
        for (auto& m : newcomer->got) n += m.value("type", "") == "host-claim";
        return n;
    };
    // A member naming itself, or naming another, while the host is here: nobody hears it.
    r.say(rogue, {{"type", "host-claim"}, {"hostId", "bbbb0002"}, {"to", "cccc0003"}});
    r.say(rogue, {{"type", "host-claim"}, {"hostId", "bbbb0002"}});
    r.say(rogue, {{"type", "host-claim"}, {"hostId", "cccc0003"}});
    EXPECT_EQ(claims(), 0u);
    // The host greeting a newcomer, and handing over.
    r.say(host, {{"type", "host-claim"}, {"hostId", "aaaa0001"}, {"to", "cccc0003"}});
    EXPECT_EQ(claims(), 1u);
    r.say(host, {{"type", "host-claim"}, {"hostId", "bbbb0002"}});
    EXPECT_EQ(claims(), 2u);
    EXPECT_EQ(newcomer->got.back().value("hostId", ""), "bbbb0002");
    // The new host leaves: the smallest id left claims, as every client's own election picks.
    r.hub.leave("ROOM22", rogue.get());
    r.say(newcomer, {{"type", "host-claim"}, {"hostId", "cccc0003"}});
    EXPECT_NE(host->got.back().value("type", ""), "host-claim");
    r.say(host, {{"type", "host-claim"}, {"hostId", "aaaa0001"}});
    EXPECT_EQ(claims(), 3u);
}

TEST(RoomRules, ASuccessorsClaimAheadOfTheHostsLeaveIsPassedOnWhenTheHostGoes) {
    Room r;
    auto host = r.join("aaaa0001");
    r.say(host, {{"type", "host-claim"}, {"hostId", "aaaa0001"}});
    auto next = r.join("bbbb0002");
    auto other = r.join("cccc0003");
    other->got.clear();
    // The successor heard of the leave over its own connection before the service did.
    r.say(next, {{"type", "host-claim"}, {"hostId", "bbbb0002"}});
    r.say(other, {{"type", "host-claim"}, {"hostId", "cccc0003"}});
    EXPECT_TRUE(other->got.empty());
    r.hub.leave("ROOM22", host.get());
    ASSERT_FALSE(other->got.empty());
    EXPECT_EQ(other->got.back(), (Json{{"type", "host-claim"}, {"hostId", "bbbb0002"}, {"from", "bbbb0002"}}));
    // A claim held too long is stale: nobody hears it when the host finally goes.
    r.say(other, {{"type", "host-claim"}, {"hostId", "cccc0003"}});
    r.now += kPendingClaimMs + 1;
    other->got.clear();
    next->got.clear();
    r.hub.leave("ROOM22", next.get());
    EXPECT_TRUE(std::none_of(other->got.begin(), other->got.end(), [](auto& m) { return m.value("type", "") == "host-claim"; }));
}

std::optional<std::string> host_told(const Recorder& m) {
    for (auto& j : m.got)
        if (j.value("type", "") == "room-joined") return j.contains("hostId") ? std::optional(j.value("hostId", "")) : std::nullopt;
    return "(no room-joined)";
}

// The host's signalling drops and comes back: the role waits for it, newcomers are told it, and
// only the successor every client elects may take it meanwhile. After a restart the service knows
// no host: whoever comes back first holds the room by arrival only, gives way to the member that
// names itself, and is not told to newcomers.
TEST(RoomRules, TheHostRoleOutlastsTheHostsSignallingAndARestart) {
    Room r;
    auto host = r.join("hhhh0009", "vh");
    EXPECT_EQ(host_told(*host), std::nullopt);
    r.say(host, {{"type", "host-claim"}, {"hostId", "hhhh0009"}});
    auto b = r.join("bbbb0002");
    auto c = r.join("cccc0003");
    EXPECT_EQ(host_told(*b), "hhhh0009");
    r.hub.leave("ROOM22", host.get());
    auto d = r.join("dddd0004");
    EXPECT_EQ(host_told(*d), "hhhh0009");
    r.say(c, {{"type", "host-claim"}, {"hostId", "cccc0003"}});  // not the one elections pick
    r.say(d, {{"type", "room-lock"}});
    host = r.join("hhhh0009", "vh");
    EXPECT_EQ(host_told(*host), "hhhh0009");
    b->got.clear();
    r.say(host, {{"type", "room-lock"}});
    ASSERT_FALSE(b->got.empty());
    EXPECT_EQ(b->got.back(), (Json{{"type", "room-lock-state"}, {"locked", true}}));
    r.say(host, {{"type", "room-kick"}, {"target", "dddd0004"}});
    EXPECT_EQ(d->closed, "1000 kicked");
    r.now += kLockCooldownMs;
    r.say(host, {{"type", "room-unlock"}});

    // Gone for good: the elected successor takes the role; the one that went is told so on return.
    r.hub.leave("ROOM22", host.get());
    r.say(c, {{"type", "host-claim"}, {"hostId", "cccc0003"}});
    b->got.clear();
    r.say(b, {{"type", "host-claim"}, {"hostId", "bbbb0002"}});
    ASSERT_FALSE(c->got.empty());
    EXPECT_EQ(c->got.back(), (Json{{"type", "host-claim"}, {"hostId", "bbbb0002"}, {"from", "bbbb0002"}}));
    EXPECT_EQ(host_told(*r.join("hhhh0009", "vh")), "bbbb0002");

    Room restarted;
    auto first = restarted.join("bbbb0002");
    auto next = restarted.join("cccc0003");
    EXPECT_EQ(host_told(*next), std::nullopt);
    restarted.say(first, {{"type", "room-lock"}});  // a host by arrival still locks and kicks
    EXPECT_EQ(next->got.back(), (Json{{"type", "room-lock-state"}, {"locked", true}}));
    restarted.now += kLockCooldownMs;
    restarted.say(first, {{"type", "room-unlock"}});
    auto back = restarted.join("hhhh0009");
    restarted.say(back, {{"type", "host-claim"}, {"hostId", "hhhh0009"}});
    EXPECT_EQ(next->got.back(), (Json{{"type", "host-claim"}, {"hostId", "hhhh0009"}, {"from", "hhhh0009"}}));
    EXPECT_EQ(host_told(*restarted.join("dddd0004")), "hhhh0009");
    restarted.say(next, {{"type", "host-claim"}, {"hostId", "cccc0003"}});
    EXPECT_NE(first->got.back().value("type", ""), "host-claim");
}

// A connection that never shows itself with a name card is no member: it hears nothing, is
// heard by nobody, is nobody's peer, and the host's successor is elected without it, as the
// programs elect from the members they were told of. Its time to show itself runs out.
TEST(RoomRules, AConnectionThatNeverShowsItselfIsNoMember) {
    Room r;
    auto silent = r.arrive("00000000", "vs");  // before every other id
    auto host = r.join("aaaa0001", "va");
    auto b = r.join("bbbb0002", "vb");
    r.say(silent, {{"type", "speaking"}, {"active", true}});
    r.say(silent, {{"type", "room-lock"}});
    r.say(silent, {{"type", "namecard"}, {"to", "bbbb0002"}, {"name", "X"}});
    EXPECT_TRUE(silent->got.empty());
    ASSERT_EQ(b->types(), (std::vector<std::string>{"room-joined"}));
    EXPECT_EQ(b->got[0]["peers"], Json::array({"aaaa0001"}));

    r.hub.leave("ROOM22", host.get());
    r.say(b, {{"type", "host-claim"}, {"hostId", "bbbb0002"}});
    r.say(b, {{"type", "room-lock"}});
    EXPECT_EQ(b->got.back(), (Json{{"type", "room-lock-state"}, {"locked", true}})) << "the successor is not host";
    EXPECT_TRUE(silent->got.empty());

    r.now += HubLimits{}.announce_ms + 1;
    r.hub.expire();
    EXPECT_EQ(silent->closed, "1008 no name card");
    EXPECT_EQ(b->closed, "");
    EXPECT_EQ(r.hub.waiting_count(), 0u);
}

TEST(RoomRules, TooDeepAMessageIsNotRelayed) {
    Room r;
    auto a = r.join("aaaa0001");
    auto b = r.join("bbbb0002");
    b->got.clear();
    auto deep = [](size_t depth) {
        return R"({"type":"layout","a":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    r.hub.message("ROOM22", a, deep(base::kMaxJsonDepth + 1));
    EXPECT_TRUE(b->got.empty());
    r.hub.message("ROOM22", a, deep(base::kMaxJsonDepth));
    EXPECT_EQ(b->got.size(), 1u);
}

TEST(RoomRules, LoggedFieldsCannotStartLinesOfTheirOwn) {
    Room r;
    auto a = r.join("aaaa0001");
    base::log::set_filter("debug");
    base::log::Capture capture;
    r.say(a, {{"type", "layout\r\nINJECTED type=x"}, {"to", "x\nINJECTED user=root"}});
    base::log::set_filter("info");
    bool relay_line = false;
    for (const auto& line : capture.lines()) {
        EXPECT_EQ(line.message.find_first_of("\r\n"), std::string::npos) << line.message;
        if (line.message.starts_with("relay ")) {
            relay_line = true;
            EXPECT_EQ(line.level, base::log::Level::debug);
            EXPECT_NE(line.message.find(R"(to=x\nINJECTED user=root)"), std::string::npos) << line.message;
        }
    }
    EXPECT_TRUE(relay_line);
    EXPECT_EQ(printable("a\\b\t\x01\x7f"), R"(a\\b\t\x01\x7f)");
}

TEST(RoomRules, UpgradeTargets) {
    struct Case {
        const char* target;
        const char* error;  // nullptr: accepted
        const char* vid;
    } cases[] = {
        {"/ws/ROOM22?userId=aaaa0001&client=zediz&vid=0123456789abcdef0123456789abcdef", nullptr,
         "0123456789abcdef0123456789abcdef"},
        {"/ws/ROOM22?userId=aaaa0001&client=zediz", nullptr, ""},
        {"/ws/ROOM22?userId=aaaa0001&vid=", "invalid vid", ""},
        {"/ws/ROOM22?userId=aaaa0001&vid=a%0Ab", "invalid vid", ""},
        {"/ws/ROOM22?userId=aaaa0001&vid=" "01234567890123456789012345678901234567890123456789012345678901234", "invalid vid", ""},
        {"/ws/ROOM22?vid=v1", "invalid userId", ""},
        // Only the forms the programs make: 8 hex digits, and a vid of 32.
        {"/ws/ROOM22?userId=-&client=x", "invalid userId", ""},
        {"/ws/ROOM22?userId=aaaa000&client=x", "invalid userId", ""},
        {"/ws/ROOM22?userId=aaaa0001a&client=x", "invalid userId", ""},
        {"/ws/ROOM22?userId=aaaa000g&client=x", "invalid userId", ""},
        {"/ws/ROOM22?userId=_aaa0001&client=x", "invalid userId", ""},
        {"/ws/ROOM22?userId=AAAA0001&client=x", nullptr, ""},
        {"/ws/ROOM22?userId=aaaa0001&vid=0123456789abcdef0123456789abcde", "invalid vid", ""},
        {"/ws/ROOM22?userId=aaaa0001&vid=0123456789abcdef0123456789abcdeg", "invalid vid", ""},
        {"/ws/room22?userId=aaaa0001", "invalid room code", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::string error;
        auto req = parse_ws_target(c.target, error);
        if (!c.error) {
            ASSERT_TRUE(req) << error;
            EXPECT_EQ(req->vid, c.vid);
        } else {
            EXPECT_FALSE(req);
            EXPECT_EQ(error, c.error);
        }
    }
}

}  // namespace
}  // namespace mirun::room_service
