// The local room service, driven through the real client over ws and wss.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "signal/icestats.hpp"
#include "signal/test_net.hpp"
#include "signal/test_room.hpp"
#include "signal/test_support.hpp"
#include "signal/turn.hpp"

namespace mirun::signal {
namespace {

using namespace std::chrono_literals;
using testing::Net;
using testing::RoomServiceProcess;

using Member = testing::RoomMember;

// Gives each test its own service process and client network. A test calls start() before join(),
// because join() takes the address from base, which is empty until then. Members live in the test
// body, so they are gone before the fixture's net, and net is destroyed before the service because
// it is declared after it.
class RoomServiceTest : public ::testing::Test {
protected:
    // Returns a connected client without reading any event, so the caller decides whether
    // RoomJoined, RoomFull, RoomLocked or Kicked should come first.
    Member join(const std::string& user, const std::string& room = "ROOM22",
                std::optional<std::string> vid = std::nullopt) {
        SignalConfig config{base, room, user};
        config.vid = std::move(vid);
        return Member::join(net, std::move(config));
    }
    void start(std::vector<std::string> args = {}) {
        service.emplace(std::move(args));
        base = service->base();
    }
    // Optional so that each test can pick its own arguments before the process exists.
    std::optional<RoomServiceProcess> service;
    std::string base;
    Net net;
};

TEST_F(RoomServiceTest, MembershipAndRelayOverTls) {
    testing::TempDir dir;
    auto cert = testing::make_test_cert(dir.path());
    // Set before the first join, so the client can find the test certificate when it connects.
    base::env::set_value("MIRUN_TEST_CA_FILE", cert.cert.string());
    start({"--tls-cert", cert.cert.string(), "--tls-key", cert.key.string()});
    // Shows that the TLS arguments took effect; over plain http the rest of the test could pass
    // without touching TLS.
    ASSERT_TRUE(base.starts_with("https://127.0.0.1:"));

    auto a = join("aaaa0001");
    auto joined = a.next_as<msg::RoomJoined>();
    EXPECT_EQ(joined.user_id, "aaaa0001");
    EXPECT_TRUE(joined.peers.empty());
    auto b = join("bbbb0002");
    EXPECT_EQ(b.next_as<msg::RoomJoined>().peers, (std::vector<std::string>{"aaaa0001"}));
    // Each announcement has to be read off here, since events come in order and an unread one
    // would turn up in a later check.
    EXPECT_EQ(a.next_as<msg::PeerJoined>().user_id, "bbbb0002");
    auto c = join("cccc0003");
    // A newcomer gets the members already present, in the order they joined, without itself.
    EXPECT_EQ(c.next_as<msg::RoomJoined>().peers, (std::vector<std::string>{"aaaa0001", "bbbb0002"}));
    EXPECT_EQ(a.next_as<msg::PeerJoined>().user_id, "cccc0003");
    EXPECT_EQ(b.next_as<msg::PeerJoined>().user_id, "cccc0003");

    // Addressed to B only; the service writes "from" over whatever the sender claimed.
    ASSERT_TRUE(a.conn.client.send_json_to("bbbb0002", Json{{"type", "offer"}, {"sdp", "v=0"}, {"from", "forged"}}));
    auto offer = b.next_as<msg::Offer>();
    EXPECT_EQ(offer.from, "aaaa0001");
    EXPECT_EQ(offer.sdp, "v=0");
    // To the room: C's next event is this, so the offer never reached C.
    ASSERT_TRUE(a.conn.client.send_speaking(true));
    EXPECT_EQ(c.next_as<msg::Speaking>().from, "aaaa0001");
    EXPECT_EQ(b.next_as<msg::Speaking>().from, "aaaa0001");
    // Messages of other subsystems pass through whole.
    ASSERT_TRUE(c.conn.client.send_json(Json{{"type", "layout"}, {"v", 1}}));
    // This being A's next event also shows that A got no copy of its own speaking message.
    auto layout = a.next();
    ASSERT_TRUE(layout.app());
    EXPECT_EQ(*layout.app(), (Json{{"type", "layout"}, {"v", 1}, {"from", "cccc0003"}}));
    EXPECT_TRUE(b.next().app());

    // Leaving is announced to the rest.
    c.conn.client.close();
    EXPECT_EQ(a.next_as<msg::PeerLeft>().user_id, "cccc0003");
    EXPECT_EQ(b.next_as<msg::PeerLeft>().user_id, "cccc0003");
}

TEST_F(RoomServiceTest, NinthMemberFindsTheRoomFull) {
    start();
    // Keeps all eight clients alive; one that went out of scope would free a place for the ninth.
    std::vector<Member> members;
    for (int i = 0; i < 8; ++i) {
        // The ids run from "00000001" to "00000008". They must differ, because a second join under
        // the same id can replace the first instead of filling a place.
        members.push_back(join(fmt::format("{:08x}", i + 1)));
        // Waiting for the answer makes sure this member is counted before the next one joins.
        members.back().next_as<msg::RoomJoined>();
    }
    auto ninth = join("99999999");
    ninth.next_as<msg::RoomFull>();
    auto closed = ninth.next();
    ASSERT_TRUE(closed.closed());
    EXPECT_FALSE(closed.closed()->replaced);
}

TEST_F(RoomServiceTest, SameParticipantTwiceReplacesTheFirstConnection) {
    start();
    auto other = join("bbbb0002");
    other.next_as<msg::RoomJoined>();
    auto first = join("aaaa0001", "ROOM22", "0123456789abcdef0123456789abcdef");
    first.next_as<msg::RoomJoined>();
    // Reads the announcement of the first connection, so that the PeerJoined checked further down
    // is the one for the second.
    other.next_as<msg::PeerJoined>();
    auto second = join("aaaa0001", "ROOM22", "0123456789abcdef0123456789abcdef");
    // The list leaves out aaaa0001: the old connection is no longer counted when the new one is
    // let in.
    EXPECT_EQ(second.next_as<msg::RoomJoined>().peers, (std::vector<std::string>{"bbbb0002"}));
    auto ev = first.next();
    ASSERT_TRUE(ev.closed());
    EXPECT_TRUE(ev.closed()->replaced);
    // The replaced connection's end is no departure.
    EXPECT_EQ(other.next_as<msg::PeerJoined>().user_id, "aaaa0001");
    // Serves as a marker: a PeerLeft for the replaced connection, sent before it, would be read
    // here in its place.
    ASSERT_TRUE(second.conn.client.send_speaking(false));
    EXPECT_EQ(other.next_as<msg::Speaking>().from, "aaaa0001");
}

TEST_F(RoomServiceTest, HostLocksAndKicks) {
    start();
    auto host = join("aaaa0001");
    host.next_as<msg::RoomJoined>();
    auto guest = join("bbbb0002");
    guest.next_as<msg::RoomJoined>();
    host.next_as<msg::PeerJoined>();

    ASSERT_TRUE(guest.conn.client.send_json(Json{{"type", "room-lock"}}));  // not the host: ignored
    ASSERT_TRUE(host.conn.client.send_json(Json{{"type", "room-lock"}}));
    EXPECT_TRUE(host.next_as<msg::RoomLockState>().locked);
    EXPECT_TRUE(guest.next_as<msg::RoomLockState>().locked);
    ASSERT_TRUE(host.conn.client.send_json(Json{{"type", "room-unlock"}}));
    // The unlock so soon after the lock is answered with a cooldown, not a new lock state, and the
    // room stays locked, as the next join shows.
    EXPECT_GT(host.next_as<msg::RoomLockCooldown>().until, 0);

    auto late = join("cccc0003");
    late.next_as<msg::RoomLocked>();

    ASSERT_TRUE(host.conn.client.send_json(Json{{"type", "room-kick"}, {"target", "bbbb0002"}, {"duration", 300}}));
    auto kicked = guest.next_as<msg::Kicked>();
    // A kick with a duration gives an end time, not the null form that lasts for the whole
    // session.
    EXPECT_EQ(kicked.until.state, KickUntil::State::at);
    EXPECT_EQ(host.next_as<msg::PeerLeft>().user_id, "bbbb0002");
    auto again = join("bbbb0002");
    // Coming back neither extends nor resets the end time. The kick is also reported ahead of the
    // lock that turned cccc0003 away.
    EXPECT_EQ(again.next_as<msg::Kicked>().until, kicked.until);
}

TEST_F(RoomServiceTest, OversizedMessageEndsTheConnection) {
    start();
    auto a = join("aaaa0001");
    a.next_as<msg::RoomJoined>();
    // The text is over 17 MiB (17 × 1,048,576 = 17,825,792 bytes). The send call itself succeeds;
    // the refusal only shows as the Closed event.
    ASSERT_TRUE(a.conn.client.send_json(Json{{"type", "layout"}, {"blob", std::string(17u << 20, 'x')}}));
    auto ev = a.next();
    EXPECT_TRUE(ev.closed());
}

TEST_F(RoomServiceTest, HttpRequests) {
    testing::TempDir data;
    start({"--data", data.path().string(), "--turn-url", "turn:127.0.0.1:3478", "--turn-username", "u",
           "--turn-credential", "c"});
    const std::string vid = "0123456789abcdef0123456789abcdef";
    auto a = join("aaaa0001", "ROOM22", vid);
    // The service must have admitted the member before the requests below, which depend on that
    // membership.
    a.next_as<msg::RoomJoined>();
    // The relay only for a member, asking under its room, user id and vid.
    const std::pair<const char*, TurnMember> askers[] = {
        {"a member", {"ROOM22", "aaaa0001", vid}},
        {"nobody named", {}},
        {"the member's id under another vid", {"ROOM22", "aaaa0001", std::string(32, 'f')}},
        {"the member's id in another room", {"ROOM33", "aaaa0001", vid}},
        {"someone not in the room", {"ROOM22", "bbbb0002", vid}},
    };
    for (const auto& [who, member] : askers) {
        // A refusal comes back as an empty list, so the checks need no separate error path.
        auto turn = fetch_turn_credentials(base, member);
        if (std::string_view(who) == "a member")
            EXPECT_EQ(turn, (std::vector<IceServerEntry>{{{"turn:127.0.0.1:3478"}, "u", "c"}}));
        else
            EXPECT_TRUE(turn.empty()) << who;
    }

    // flush_ice_stats takes no address, so the variable has to name this test's service before the
    // call.
    base::env::set_value("MIRUN_SIGNAL_BASE", base);
    base::Locked<IceLegTable> legs;
    record_ice_leg(*legs.lock(), "p", "Connected");
    flush_ice_stats(legs, true);
    std::vector<std::filesystem::path> stored;
    for (auto& e : std::filesystem::directory_iterator(data.path() / "ice-stats")) stored.push_back(e.path());
    // Must hold before stored[0] is read; the single connected leg gives one file with legs 1 and
    // ok 1.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(base::read_file(stored[0]).value(), std::optional<std::string>(R"({"client":"zediz","legs":1,"ok":1})"));
}

// Given a secret it shares with the relay, the service hands each member a name and password of
// its own that expire a day later, instead of a pair that works for anyone forever.
TEST_F(RoomServiceTest, ASharedSecretGivesEachMemberCredentialsThatExpire) {
    start({"--turn-url", "turn:127.0.0.1:3478", "--turn-secret", "north-wind"});
    const std::string vid = "0123456789abcdef0123456789abcdef";
    auto a = join("aaaa0001", "ROOM22", vid);
    a.next_as<msg::RoomJoined>();
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto turn = fetch_turn_credentials(base, {"ROOM22", "aaaa0001", vid});
    ASSERT_EQ(turn.size(), 1u);
    const auto& e = turn[0];
    ASSERT_TRUE(e.username.ends_with(":aaaa0001")) << e.username;
    // The name has the form expiry:user, and stoll stops at the colon, so only the leading seconds
    // are read.
    const long long expiry = std::stoll(e.username);
    // A day is 86,400 seconds, with 5 seconds of slack either way for the request. If now is
    // 1700000000, the expiry must lie between 1700086395 and 1700086405.
    EXPECT_GE(expiry, now + 24 * 3600 - 5);
    EXPECT_LE(expiry, now + 24 * 3600 + 5);
    EXPECT_EQ(e.credential.size(), 28u);  // Base64 of a 20-byte HMAC-SHA1
    EXPECT_NE(e.credential, "north-wind");
}

}  // namespace
}  // namespace mirun::signal
