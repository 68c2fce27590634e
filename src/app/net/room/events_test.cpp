/*
 * Runs the room events against a real SharedState, with the transport replaced by a vector of peer
 * ids and outgoing texts collected in another vector. A test sets the host, the members and the
 * extra ports it needs, runs events to their end on the calling thread, then reads back the state,
 * the recorded calls and the session timeline. Events in one test share the state and the memo, so
 * their order counts: host-bye has to run before the peer-left it pairs with. Tests that loop over
 * cases reuse one fixture, so the timeline grows across passes while the host is set anew.
 */
#include "app/net/room/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/net/room/room_send.hpp"
#include "app/state/state.hpp"

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;

// Call it in the same full expression that creates the task: the events take ids by const
// reference, and a temporary made from a literal such as "aa" dies at the semicolon.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    auto f = asio::co_spawn(io, std::move(task), asio::use_future);
    // The spawned coroutine counts as outstanding work, so this returns with the future ready, and
    // get() rethrows what the task threw.
    io.run();
    return f.get();
}

std::vector<std::string> timeline_of(SharedState& st) {
    std::vector<std::string> out;
    for (auto& [t, text] : st.diag.session_log.lock()->timeline) out.push_back(text);
    return out;
}

// A room where "me" is connected; the transport knows `transport` and the sent texts are kept.
struct Room : ::testing::Test {
    std::shared_ptr<SharedState> st = SharedState::create();
    // Both closing ports erase from this, so it also shows what an event has closed.
    std::vector<std::string> transport;
    // `sent` keeps room texts in sending order, `closed` the forced closes, `removed` the ids
    // queued for removal of their layer.
    std::vector<std::string> sent, closed, removed;
    RoomEventMemo memo;
    // The constructor sets four ports; a test that needs another one, or a different answer,
    // assigns it itself.
    RoomEventPorts ports;
    // True makes on_peer_left answer "held" and leave the peer in `transport`.
    bool hold_on_left = false;

    Room() {
        *st->session.my_user_id.lock() = "me";
        // A stand-in client: only its presence is read.
        *st->session.signal.lock() = std::shared_ptr<signal::SignalClient>(std::make_shared<int>(),
                                                                    reinterpret_cast<signal::SignalClient*>(this));
        // An election needs this flag as well as a client; with either missing it changes nothing.
        st->session.ws_connected.store(true);
        set_room_text_sender([this](SharedState&, const std::string& t) {
            sent.push_back(t);
            return true;
        });
        ports.peer_ids = [this]() -> asio::awaitable<std::vector<std::string>> { co_return transport; };
        ports.close_peer_forced = [this](const std::string& id) -> asio::awaitable<void> {
            closed.push_back(id);
            std::erase(transport, id);
            // Without this the lambda would not be a coroutine and would have no awaitable to
            // return.
            co_return;
        };
        ports.on_peer_left = [this](const std::string& id) -> asio::awaitable<bool> {
            if (hold_on_left) co_return true;
            std::erase(transport, id);
            co_return false;
        };
        ports.queue_peer_removal = [this](const std::string& id) { removed.push_back(id); };
    }
    // The sender is not stored in the fixture's state and captures `this`, so left in place it
    // would point at a destroyed fixture.
    ~Room() override { set_room_text_sender(nullptr); }
    void host(std::optional<std::string> id) { st->layout.layout_host.lock()->host_id = std::move(id); }
    // Returns a copy, so the lock is released before the caller compares it.
    std::optional<std::string> host() { return st->layout.layout_host.lock()->host_id; }
};

TEST_F(Room, ElectionPicksTheSmallestRemainingIdAndOnlyTheWinnerClaims) {
    struct Case {
        std::string me;
        std::vector<std::string> members;  // as the service lists them; the transport knows none
        std::string chosen;
        bool claims;
    };
    // With 0c55e9aa left out, the first row compares 3f9a0c21 with 7be01d44 and this client wins;
    // in the second, 7be01d44 sorts before 9d000001 and it only stores the result. The third shows
    // that an empty id is no candidate, though it would sort first, and that finding the own id in
    // the list changes nothing.
    for (const auto& c : std::vector<Case>{{"3f9a0c21", {"0c55e9aa", "7be01d44"}, "3f9a0c21", true},
                                           {"9d000001", {"0c55e9aa", "7be01d44"}, "7be01d44", false},
                                           {"9d000001", {"", "9d000001", "0c55e9aa"}, "9d000001", true}}) {
        sent.clear();
        *st->session.my_user_id.lock() = c.me;
        transport = {};
        st->layout.layout_host.lock()->in_room = {c.members.begin(), c.members.end()};
        host("0c55e9aa");
        run(elect_host(*st, ports, "0c55e9aa"));
        EXPECT_EQ(host(), c.chosen) << c.me;
        EXPECT_EQ(sent, c.claims ? std::vector<std::string>{R"({"type":"host-claim","hostId":")" + c.me + "\"}"}
                                 : std::vector<std::string>{});
    }
    // The timeline is not cleared between passes: entry 0 comes from the first row, entry 1 from
    // the second.
    EXPECT_EQ(timeline_of(*st)[0], "👑 自分が新ホストに昇格（旧: 0c55e9aa）");
    EXPECT_EQ(timeline_of(*st)[1], "ホスト移行: 0c55e9aa → 7be01d44");
}

// The role was handed to someone who left before the service took the hand-over: the service
// still has this participant as host, so it hands the role on to the one every client elects.
TEST_F(Room, AHandOverToSomeoneWhoLeftIsPassedOnToTheElected) {
    st->layout.layout_host.lock()->in_room = {"aa"};
    // "aa" sorts before "me", so this client loses both times. With the hand-over mark naming the
    // departed peer it still sends a claim, in the name of "aa"; without the mark it stays silent.
    for (bool handed : {true, false}) {
        sent.clear();
        host("gone");
        if (handed) st->layout.layout_host.lock()->handed_to = "gone";
        run(elect_host(*st, ports, "gone"));
        EXPECT_EQ(host(), "aa");
        EXPECT_EQ(sent, handed ? std::vector<std::string>{R"({"type":"host-claim","hostId":"aa"})"} : std::vector<std::string>{});
        // The election uses the mark up. The second pass depends on that, since it does not clear
        // the mark itself.
        EXPECT_FALSE(st->layout.layout_host.lock()->handed_to);
    }
}

TEST_F(Room, ElectionChangesNothingWhileDisconnectedOrWhenAlreadyHost) {
    transport = {"zz"};
    host("gone");
    st->session.ws_connected.store(false);
    // No members are listed, so an election that ran would choose "me"; a host still reading
    // "gone" shows that it stopped early. First the flag is down with a client present, then the
    // flag is up without a client.
    run(elect_host(*st, ports, "gone"));
    EXPECT_EQ(host(), "gone");
    st->session.ws_connected.store(true);
    st->session.signal.lock()->reset();
    run(elect_host(*st, ports, "gone"));
    EXPECT_EQ(host(), "gone");
    EXPECT_TRUE(timeline_of(*st).empty());

    *st->session.signal.lock() = std::shared_ptr<signal::SignalClient>(std::make_shared<int>(),
                                                                reinterpret_cast<signal::SignalClient*>(this));
    host("me");
    // This client already holds the role, so the departure of another peer neither moves it nor
    // sends a second claim.
    run(elect_host(*st, ports, "other"));
    EXPECT_EQ(host(), "me");
    EXPECT_TRUE(sent.empty());
}

TEST_F(Room, HostByeThenPeerLeftCountsTheHostOutOnce) {
    transport = {"aa", "bb"};
    host("aa");
    // Two joins give a peer count of 2 and a maximum of 3, because the maximum includes this
    // client.
    for (auto id : {"aa", "bb"}) ASSERT_TRUE(run(on_peer_joined(*st, memo, ports, id)));
    EXPECT_EQ(st->session.peer_count.load(), 2u);
    EXPECT_EQ(st->diag.session_log.lock()->max_participants, 3u);

    run(on_host_bye(*st, memo, ports, std::string("aa")));
    // host-bye has already lowered the count from 2 to 1 and noted "aa" in the memo, so this
    // peer-left leaves it at 1.
    run(on_peer_left(*st, memo, ports, "aa"));
    EXPECT_EQ(st->session.peer_count.load(), 1u);
    EXPECT_EQ(st->diag.session_log.lock()->peers, 1u);
    EXPECT_EQ(closed, std::vector<std::string>{"aa"});
    // "bb" is smaller than "me": this client stores it and sends nothing.
    EXPECT_EQ(host(), "bb");
    EXPECT_TRUE(sent.empty());

    // A later departure of another peer still counts.
    run(on_peer_left(*st, memo, ports, "bb"));
    EXPECT_EQ(st->session.peer_count.load(), 0u);
    EXPECT_EQ(host(), "me");
    // Nobody is left to count out. Both counts have to stay at 0, where an unsigned counter would
    // otherwise wrap around.
    run(on_peer_left(*st, memo, ports, "cc"));
    EXPECT_EQ(st->session.peer_count.load(), 0u);
    EXPECT_EQ(st->diag.session_log.lock()->peers, 0u);
}

TEST_F(Room, PeerLeftOfAHeldPeerKeepsItsRecords) {
    (*st->session.peers.lock())["aa"].name = "A";
    ASSERT_TRUE(run(on_peer_joined(*st, memo, ports, "aa")));
    host("aa");
    hold_on_left = true;
    // A held peer is counted out at once, but its record, its layer and its host role stay, so no
    // election runs yet.
    run(on_peer_left(*st, memo, ports, "aa"));
    EXPECT_EQ(st->session.peer_count.load(), 0u);
    EXPECT_TRUE(st->session.peers.lock()->contains("aa"));
    EXPECT_TRUE(removed.empty());
    EXPECT_EQ(host(), "aa");
    hold_on_left = false;
    // The same event again, now with the connection closed: the record and the layer go, and the
    // role falls to "me" with a single claim.
    run(on_peer_left(*st, memo, ports, "aa"));
    EXPECT_FALSE(st->session.peers.lock()->contains("aa"));
    EXPECT_EQ(removed, std::vector<std::string>{"aa"});
    EXPECT_EQ(host(), "me");
    EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"host-claim","hostId":"me"})"});
}

TEST_F(Room, PeerJoinedStopsAfterAFailedNameCard) {
    int greeted = 0;
    ports.send_namecard = [] { return std::expected<void, std::string>(std::unexpected(std::string("closed"))); };
    ports.greet_newcomer = [&](const std::string&) { ++greeted; };
    auto r = run(on_peer_joined(*st, memo, ports, "0123456789"));
    EXPECT_FALSE(r);
    EXPECT_EQ(greeted, 0);
    // The newcomer is counted and logged before the name card is tried, so both remain after the
    // failure. The log shows the first eight of the id's ten characters.
    EXPECT_EQ(st->session.peer_count.load(), 1u);
    EXPECT_EQ(timeline_of(*st), std::vector<std::string>{"peer-joined 01234567"});
}

TEST_F(Room, HostClaimIsTakenFromTheHostOrFromASelfClaimAfterTheHostLeft) {
    struct Case {
        std::optional<std::string> current;
        std::string from;
        std::optional<std::string> claimed;
        std::optional<std::string> result;
    };
    (*st->session.peers.lock())["pp"];
    // Only "pp" is in `peers`, which tells a host that is still here from one that left. The
    // recorded host may name anyone or no one; another sender may only name itself, and only when
    // the recorded host is absent. In the last row the host is this client, which is not in
    // `peers` either, yet the claim is refused.
    for (const auto& c : std::vector<Case>{
             {"pp", "qq", "rr", "pp"},           // a third party, not from the host
             {"pp", "pp", "rr", "rr"},           // the host hands over
             {"pp", "pp", std::nullopt, std::nullopt},
             {"gone", "qq", "qq", "qq"},         // the recorded host has left
             {"pp", "qq", "qq", "pp"},           // the recorded host is still here
             {std::nullopt, "qq", "qq", "qq"},
             {"me", "qq", "qq", "me"}}) {
        host(c.current);
        on_host_claim(*st, c.from, c.claimed);
        EXPECT_EQ(host(), c.result) << c.from << " " << c.claimed.value_or("-");
    }
    // Index 2 is the third row's entry, where a claim without an id is logged as a dash.
    EXPECT_EQ(timeline_of(*st)[2], "host-claim -");
}

TEST_F(Room, BadgeNumbersAreClampedAndOversizedImagesDropped) {
    std::string img = "data:image/png;base64," + std::string(199976, 'A');  // 199,998 bytes
    // Each number is pulled to its nearest bound: size 100 to 80, offsets -100 and 70 to -60 and
    // 60, border -1 to 0. The next call hits the other ends, size 1 to 5 and border 30 to 20.
    on_charbadge(*st, "pp", false, true, 100, -100, 70, -1, img);
    // Four more bytes make 200,002, which is over the limit: the picture is not queued, but the
    // badge's numbers are still stored.
    on_charbadge(*st, "qq", false, true, 1, 0, 0, 30, img + "AAAA");
    // A badge under the own id is ignored, which leaves two badges and one queued picture.
    on_charbadge(*st, "me", false, true, 10, 0, 0, 0, img);
    auto badges = st->session.peer_badges.snapshot();
    EXPECT_EQ(badges.size(), 2u);
    EXPECT_EQ(badges["pp"].size, 80);
    EXPECT_EQ(badges["pp"].off_x, -60);
    EXPECT_EQ(badges["pp"].off_y, 60);
    EXPECT_EQ(badges["pp"].border, 0);
    EXPECT_EQ(badges["qq"].size, 5);
    EXPECT_EQ(badges["qq"].border, 20);
    auto queued = st->session.pending_badge_images.snapshot();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].peer_id, "pp");
    on_charbadge(*st, "pp", true, false, 0, 0, 0, 0, std::nullopt);
    EXPECT_FALSE(st->session.peer_badges.lock()->contains("pp"));
}

TEST_F(Room, ImageSourceKeepsOneImagePerSenderAndClearsOnlyAnnouncedOnes) {
    on_image_source(*st, ports, "pp", false, std::string("data:image/png;base64,AAAA"));
    on_image_source(*st, ports, "qq", false, std::string("data:image/gif;base64,AAAA"));
    // The second image from "pp" replaces its first and goes to the back, so the queue reads "qq",
    // then "pp" with the webp.
    on_image_source(*st, ports, "pp", false, std::string("data:image/webp;base64,BBBB"));
    // Turned down although it starts with "data:image/": SVG is not accepted here.
    on_image_source(*st, ports, "ss", false, std::string("data:image/svg+xml;base64,PHN2Zz4="));
    auto queued = st->session.pending_peer_images.snapshot();
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].peer_id, "qq");
    EXPECT_EQ(queued[1].data_url, "data:image/webp;base64,BBBB");

    // 22 bytes of prefix and 399,980 of data make 400,002, logged as 390KB because 400,002 / 1024
    // is 390.6 with the fraction cut. The sender is not recorded as an image source either.
    on_image_source(*st, ports, "rr", false, "data:image/png;base64," + std::string(399980, 'A'));
    EXPECT_FALSE(st->session.image_source_peers.lock()->contains("rr"));
    EXPECT_EQ(timeline_of(*st).back(), "画像アバター破棄（形式不正/上限超過 390KB） rr");

    int remembered = 0;
    ports.remember_room_layout = [&] { ++remembered; };
    const size_t entries = timeline_of(*st).size();
    // "zz" never announced an image, so clearing it leaves no entry and does not touch the
    // remembered layout.
    on_image_source(*st, ports, "zz", true, std::nullopt);
    EXPECT_EQ(timeline_of(*st).size(), entries);
    EXPECT_EQ(remembered, 0);
    st->layers.lock()->push_back(default_layer(LayerKind::peer, "peer:pp", 0));
    // Withdrawing removes the layer and also the picture still queued for "pp", so only the one
    // from "qq" is left.
    on_image_source(*st, ports, "pp", true, std::nullopt);
    EXPECT_EQ(remembered, 1);
    EXPECT_TRUE(st->layers.lock()->empty());
    ASSERT_EQ(st->session.pending_peer_images.lock()->size(), 1u);
    EXPECT_EQ(timeline_of(*st).back(), "画像アバター取り下げ pp");
}

TEST_F(Room, RoomLockAndKickCooldown) {
    on_room_lock_state(*st, true);
    EXPECT_TRUE(st->session.room_locked.load());
    *st->toast.lock() = "older";
    on_room_kick_cooldown(*st, 123);
    // The new toast replaces the older one instead of waiting behind it.
    EXPECT_EQ(st->toast.snapshot(), "キック操作が多すぎます");
    // The cooldown shows a toast only; the lock change is what reaches the timeline.
    EXPECT_EQ(timeline_of(*st), std::vector<std::string>{"room-lock-state: true"});
}

}  // namespace
}  // namespace mirun::app::net

namespace mirun::app::net {
namespace {

TEST_F(Room, FirstJoinOfAnEmptyRoomTakesTheHostRole) {
    // The remembered layout is restored by the host only, so the role comes first.
    std::optional<std::string> host_at_restore;
    ports.restore_room_layout = [&] { host_at_restore = host(); };
    *st->capture.layout_pending.lock() = "camera";
    // False selects the first-join path. The event sets it to true, so the next room-joined counts
    // as a rejoin.
    bool once = false;
    ASSERT_TRUE(run(on_room_joined(*st, ports, once, "me", {})));
    EXPECT_TRUE(once);
    EXPECT_EQ(host(), "me");
    EXPECT_EQ(host_at_restore, "me");
    EXPECT_FALSE(st->capture.layout_pending.lock()->has_value());
    EXPECT_EQ(sent, std::vector<std::string>{R"({"type":"host-claim","hostId":"me"})"});
    EXPECT_EQ(timeline_of(*st)[0], "room-joined（1人目・既存0人）");
    EXPECT_EQ(st->diag.session_log.lock()->max_participants, 1u);
}

TEST_F(Room, FirstJoinOffersEveryListedPeerPastAFailure) {
    std::vector<std::string> offered;
    ports.send_offer = [&](const std::string& id) -> asio::awaitable<std::expected<void, std::string>> {
        offered.push_back(id);
        // A failed offer ends neither the loop nor the join: "bb" is still offered, the result is
        // a success, and "aa" stays in the count, which follows the list.
        if (id == "aa") co_return std::unexpected(std::string("no transport"));
        co_return std::expected<void, std::string>{};
    };
    bool once = false;
    ASSERT_TRUE(run(on_room_joined(*st, ports, once, "me", {"aa", "bb"})));
    EXPECT_EQ(offered, (std::vector<std::string>{"aa", "bb"}));
    EXPECT_EQ(st->session.peer_count.load(), 2u);
    // A newcomer who finds others and is not told the host elects nobody; the record stays empty
    // until it hears of one.
    EXPECT_EQ(host(), std::nullopt);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(st->diag.session_log.lock()->max_participants, 3u);
}

TEST_F(Room, RejoinDropsGhostsOffersNewcomersAndReplacesAHostThatLeftMeanwhile) {
    transport = {"aa", "ghost", "held"};
    host("zz");  // left while the signalling was down; the transport never knew it
    std::vector<std::string> offered, resent;
    ports.send_offer = [&](const std::string& id) -> asio::awaitable<std::expected<void, std::string>> {
        offered.push_back(id);
        // Makes has_connection answer true for the new peer from here on.
        transport.push_back(id);
        co_return std::expected<void, std::string>{};
    };
    ports.has_connection = [&](const std::string& id) -> asio::awaitable<bool> {
        co_return std::find(transport.begin(), transport.end(), id) != transport.end();
    };
    ports.on_peer_left = [&](const std::string& id) -> asio::awaitable<bool> {
        if (id == "held") co_return true;
        std::erase(transport, id);
        co_return false;
    };
    ports.resend_snapshot_after_rejoin = [&](const std::string& id) { resent.push_back(id); };
    (*st->session.peers.lock())["ghost"];
    bool once = true;
    // The list has "aa" and "new", the transport "aa", "ghost" and "held". "aa" is connected and
    // gets no offer, "ghost" is dropped, "held" stays because its connection is up, and "new" is
    // offered and sent the snapshot.
    ASSERT_TRUE(run(on_room_joined(*st, ports, once, "me", {"aa", "new"})));
    EXPECT_EQ(removed, std::vector<std::string>{"ghost"});
    EXPECT_FALSE(st->session.peers.lock()->contains("ghost"));
    EXPECT_EQ(offered, std::vector<std::string>{"new"});
    EXPECT_EQ(resent, std::vector<std::string>{"new"});
    // Candidates at the election: the listed aa and new, and me.
    EXPECT_EQ(host(), "aa");
    // The count follows the list, "aa" and "new"; "held" is not in it despite its connection.
    EXPECT_EQ(st->session.peer_count.load(), 2u);
}

// The service's word on the host in room-joined: taken at a first join and at a rejoin. Without
// it a rejoining host names itself again, for a service that restarted and knows no host.
TEST_F(Room, RoomJoinedTakesTheServicesHostAndARejoiningHostNamesItself) {
    struct Case {
        const char* what;
        bool once;
        std::optional<std::string> believed, told, result;
        bool claims;
    };
    // A host id from the service replaces the believed one, even when that was "me". A claim goes
    // out only in the rows where a rejoin ends with this client as host, including the one where
    // the service already agrees.
    for (const auto& c : std::vector<Case>{
             {"a newcomer is told", false, std::nullopt, "aa", "aa", false},
             {"a newcomer is not told", false, std::nullopt, std::nullopt, std::nullopt, false},
             {"settled while away", true, "me", "aa", "aa", false},
             {"back as host", true, "me", "me", "me", true},
             {"the service knows none", true, "me", std::nullopt, "me", true},
             {"a guest keeps its held host", true, "held", std::nullopt, "held", false}}) {
        sent.clear();
        host(c.believed);
        // "held" is known to the transport but not listed, so a rejoin asks on_peer_left about it
        // and hears that it is held. That is why the last row keeps it as host instead of electing
        // "aa".
        transport = {"held"};
        hold_on_left = true;
        bool once = c.once;
        ASSERT_TRUE(run(on_room_joined(*st, ports, once, "me", {"aa"}, c.told)));
        EXPECT_EQ(host(), c.result) << c.what;
        EXPECT_EQ(sent, c.claims ? std::vector<std::string>{R"({"type":"host-claim","hostId":"me"})"}
                                 : std::vector<std::string>{}) << c.what;
        // The members are replaced by the list as given, without "held" and without the own id.
        EXPECT_EQ(st->layout.layout_host.lock()->in_room, std::unordered_set<std::string>{"aa"}) << c.what;
    }
}

}  // namespace
}  // namespace mirun::app::net
