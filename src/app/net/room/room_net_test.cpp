// Program-side network loops joining rooms of the local room service over real WebRTC on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/layout/host_controls.hpp"
#include "app/net/room/room_net.hpp"
#include "app/net/session/cmd.hpp"
#include "app/net/room/room_send.hpp"
#include "app/net/room/session_tasks.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/gpu/gpu.hpp"
#include "signal/test_support.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;
using signal::testing::RoomServiceProcess;
using signal::testing::TempDir;

// Polls every 50 ms on the steady clock, so a test that speeds up the session clock does not
// shorten its own timeout. The last check after the deadline counts a condition that came true
// during the final sleep. The predicate may block, and then the wait can run past the timeout by
// that long.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds timeout = 60s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

// One program's network thread over its own shared state.
class Participant {
public:
    Participant() {
        // Nothing to publish without a compositor: join receive-only at once.
        *st_->capture.capture_source.lock() = SourceOff{};
        auto [tx, rx] = base::make_channel<NetCommand>();
        tx_ = tx;
        // The thread holds its own reference to the state and owns the receiving end, so the
        // sender kept here is the test's one way to steer it.
        thread_ = std::thread([st = st_, rx = std::move(rx)]() mutable { net_thread_main(st, std::move(rx), default_lobby_ports); });
    }
    ~Participant() {
        // Must come before the join: while the sender exists the loop keeps waiting for commands,
        // and the join would not return.
        tx_.reset();  // the loop leaves the room and ends
        thread_.join();
        // The capture holds the state it reports to: release it, or it runs on past the test.
        st_->session.mic_capture.lock()->reset();
    }
    void join(const std::string& name, const std::string& room) { tx_->send(Join{name, room}); }
    void leave() { tx_->send(Leave{}); }
    SharedState& st() { return *st_; }
    // This and the other accessors copy the value out under its lock, since the network thread
    // changes the state while the test reads it.
    std::string id() { return *st_->session.my_user_id.lock(); }
    bool connected() { return st_->session.ws_connected.load(); }
    std::optional<std::string> host() { return st_->layout.layout_host.lock()->host_id; }
    // Empty when this participant does not know the peer, which in_room uses as its test for
    // presence.
    std::optional<std::string> peer_name(const std::string& id) {
        auto peers = st_->session.peers.lock();
        auto it = peers->find(id);
        if (it == peers->end()) return std::nullopt;
        return it->second.name;
    }
    bool timeline_has(std::string_view text) {
        // The lock is held for the whole search, because the network thread may add lines at any
        // time.
        auto log = st_->diag.session_log.lock();
        for (const auto& line : log->timeline)
            if (line.second.find(text) != std::string::npos) return true;
        return false;
    }
    std::optional<std::string> notice() { return *st_->session.session_notice.lock(); }
    // Who this participant is and what it went through, for a failure's message.
    std::string story() {
        std::string text = "\n--- " + id() + " host=" + host().value_or("none") + " peers:";
        for (const auto& [peer, info] : *st_->session.peers.lock()) text += " " + peer + "(" + info.name + ")";
        for (const auto& line : st_->diag.session_log.lock()->timeline) text += "\n  " + line.second;
        return text;
    }

private:
    std::shared_ptr<SharedState> st_ = SharedState::create();
    std::optional<NetSender> tx_;
    std::thread thread_;
};

// Layout messages each participant received, by receiving state.
struct Received {
    // The handler adds items on the participants' network threads while the test's thread searches
    // them.
    std::mutex m;
    // The state pointer only tells the receivers apart: it is compared and not followed.
    std::vector<std::tuple<SharedState*, std::string, nlohmann::json>> items;
    // The service path adds "to" and "from"; the data channel hands the value over as sent.
    bool over_data_channel(SharedState* to, const std::string& from, const std::string& type) {
        std::lock_guard l(m);
        for (auto& [st, peer, v] : items)
            if (st == to && peer == from && v.value("type", "") == type && !v.contains("to")) return true;
        return false;
    }
};

// Gives each test its own room service, data folder and log capture. All participants run in this
// one process, so the capture counts the log lines of all of them together.
class RoomNet : public ::testing::Test {
protected:
    void SetUp() override {
        base::env::set_value("MIRUN_ICE_LOOPBACK", "1");
        base::env::set_value("MIRUN_LOBBY_IDLE", "0");
        base::env::set_value("MIRUN_FAKE_MIC", "0@0");
        base::env::set_value("XDG_DATA_HOME", data.path().string());
        base::env::set_value("LOCALAPPDATA", data.path().string());
        base::env::set_value("MIRUN_PERSIST_USER_ID", "0");
        base::env::set_value("MIRUN_NO_ANALYTICS", "1");
        service.emplace(std::vector<std::string>{});
        // Can be set only now, because the address is known once the service runs; participants
        // are created later, in the test bodies.
        base::env::set_value("MIRUN_SIGNAL_BASE", service->base());
        // One handler serves every participant, with the state argument saying who received the
        // message. It shares ownership of the list, so a late call from a network thread still has
        // a place to write.
        set_app_message_handler([r = received](SharedState& st, const std::string& peer, const nlohmann::json& v) {
            std::lock_guard l(r->m);
            r->items.emplace_back(&st, peer, v);
        });
    }
    void TearDown() override {
        // Gives the microphone threads up to 300 times 10 ms, about 3 seconds, to end before the
        // next test begins.
        for (int i = 0; i < 300 && base::live_thread_count("mirun-mic") > 0; ++i) std::this_thread::sleep_for(10ms);
        set_app_message_handler(nullptr);
        // Done here and not in the test that changes the speed, because a failed ASSERT leaves the
        // test body early.
        base::session_clock().set_speed(1.0);
    }
    // Restarts the service on the port it had.
    void restart_service() {
        const std::string base = service->base();
        // Takes what follows the last colon, so a base that ends in ":4321" gives "4321";
        // searching from the front would stop at the colon after the scheme.
        const std::string port = base.substr(base.rfind(':') + 1);
        // The old process has to be gone before the new one can take over its port. The base was
        // copied above, since it is read from the service destroyed here.
        service.reset();
        service.emplace(std::vector<std::string>{"--port", port});
    }
    // Looks from one side only: p may know the other before the other knows p, so tests that need
    // both ask twice.
    static bool in_room(Participant& p, Participant& other) { return p.peer_name(other.id()).has_value(); }

    // Declared before the service and so destroyed after it, which keeps the folder in place while
    // the service runs.
    TempDir data;
    std::optional<RoomServiceProcess> service;
    std::shared_ptr<Received> received = std::make_shared<Received>();
    base::log::Capture capture;
};

TEST_F(RoomNet, TwoParticipantsMeetTalkOverTheDataChannelLeaveAndRejoin) {
    Participant a, b;
    a.join("Alice", "ROOM22");
    // Bob joins only after Alice is host, so the expected host does not depend on who is faster.
    ASSERT_TRUE(wait_until([&] { return a.connected() && a.host().has_value(); }));
    EXPECT_EQ(a.host(), a.id()) << "the first participant of an empty room becomes host";
    b.join("Bob", "ROOM22");
    ASSERT_TRUE(wait_until([&] { return in_room(a, b) && in_room(b, a); }));
    EXPECT_EQ(a.peer_name(b.id()), "Bob");
    EXPECT_EQ(b.peer_name(a.id()), "Alice");
    EXPECT_TRUE(wait_until([&] { return b.host() == a.id(); }));

    // A message for one peer goes through the service (with "to") until the peer's data channel
    // is open, and over that channel (as sent) from then on.
    ASSERT_TRUE(wait_until([&] {
        auto tx = *a.st().session.peer_message_tx.lock();
        if (tx) tx->send(PeerMessage{b.id(), std::make_shared<nlohmann::json>(nlohmann::json{{"type", "probe"}})});
        // Each probe gets 2 seconds to arrive over the data channel. Those that still went through
        // the service carry "to" and do not count, so the outer wait sends another until the
        // channel is open.
        return wait_until([&] { return received->over_data_channel(&b.st(), a.id(), "probe"); }, 2s);
    }));

    b.leave();
    ASSERT_TRUE(wait_until([&] { return !b.st().session.session_active.load(); }));
    EXPECT_FALSE(b.connected());
    EXPECT_FALSE(b.host().has_value());
    EXPECT_FALSE(*b.st().session.signal.lock());
    // Names Alice's id, so it counts Bob's side of the connection: leaving must close it once, not
    // twice.
    EXPECT_EQ(capture.count("peer connection closed (forced) peer_id=" + a.id()), 1u);
    EXPECT_TRUE(b.st().session.peers.lock()->empty());

    // The same network thread joins again, so this session runs over the transport that the first
    // join built.
    b.join("Bob", "ROOM22");
    ASSERT_TRUE(wait_until([&] { return in_room(a, b) && in_room(b, a); }));
    EXPECT_TRUE(wait_until([&] { return b.host() == a.id(); })) << "a rejoining participant learns the host again";
}

TEST_F(RoomNet, TwoCapablePeersTurnPackingOnWithoutRestartingWhatIsNotPublished) {
    auto device = platform::gpu::Device::create();
    if (!device) GTEST_SKIP() << "no gpu device here: " << device.error();
    Participant a, b;
    // The device has to be in place before the join, because the name card sent then already says
    // whether packing is wanted.
    for (Participant* p : {&a, &b}) {
        *p->st().compose.gpu_device.lock() = *device;
        p->st().compose.send_composite_active = true;  // an empty composite: receive-only
    }
    a.join("Alice", "ROOM33");
    ASSERT_TRUE(wait_until([&] { return a.connected(); }));
    b.join("Bob", "ROOM33");
    ASSERT_TRUE(wait_until([&] { return a.st().compose.pack_requested.load() && b.st().compose.pack_requested.load(); }));
    // Each participant sees one capable peer and decides once, which makes two lines in the shared
    // capture.
    EXPECT_EQ(capture.count("alpha pack 判定: want=true peers=1 capable=1 unknown=0"), 2u);
    // The compositor follows the decision; nothing is published, so nothing is restarted.
    a.st().compose.send_composite_packed = true;
    b.st().compose.send_composite_packed = true;
    // The checks below are for things that must not happen, so they need time in which they could
    // have happened.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(capture.count("alpha pack: 送信を張り直す"), 0u);
    EXPECT_EQ(capture.count("送信パイプライン再起動"), 0u);
}

TEST_F(RoomNet, HostLeavesAndTheSmallestRemainingIdTakesOver) {
    Participant a, b, c;
    a.join("A", "ROOM33");
    ASSERT_TRUE(wait_until([&] { return a.host() == a.id(); }));
    b.join("B", "ROOM33");
    c.join("C", "ROOM33");
    ASSERT_TRUE(wait_until([&] { return in_room(b, a) && in_room(c, a); }))
        << "the newcomers know the host" << a.story() << b.story() << c.story();
    // Each newcomer must know the other before the host leaves. Otherwise the two would elect from
    // different lists, and both could claim the role.
    ASSERT_TRUE(wait_until([&] { return in_room(b, c) && in_room(c, b); }))
        << "the newcomers know each other" << a.story() << b.story() << c.story();
    ASSERT_TRUE(wait_until([&] { return b.host() == a.id() && c.host() == a.id(); }))
        << "the newcomers learn the host" << a.story() << b.story() << c.story();

    a.leave();
    // Ids are compared as strings, character by character. They differ from run to run, so the
    // test works out the winner instead of assuming one.
    const std::string expected = std::min(b.id(), c.id());
    ASSERT_TRUE(wait_until([&] { return b.host() == expected && c.host() == expected; }))
        << "one host after the election" << b.story() << c.story();
    EXPECT_TRUE(wait_until([&] { return !in_room(b, a) && !in_room(c, a); }));
    // The capture holds the lines of all three participants, so a second claim from the losing
    // side would make this 2.
    EXPECT_EQ(capture.count("ホストが退出したため自分が新ホストに昇格"), 1u) << "only the new host claims the role";
    Participant& promoted = expected == b.id() ? b : c;
    EXPECT_TRUE(promoted.timeline_has("👑 自分が新ホストに昇格"));
}

TEST_F(RoomNet, KickEndsTheSessionWithTheNoticeAndNoReconnection) {
    Participant a, b;
    a.join("A", "ROOM44");
    ASSERT_TRUE(wait_until([&] { return a.host() == a.id(); }));
    b.join("B", "ROOM44");
    ASSERT_TRUE(wait_until([&] { return in_room(a, b) && in_room(b, a); }));

    // The 300 is in seconds and comes back in the notice below as about 5 minutes.
    layout::send_room_kick(a.st(), b.id(), 300);
    ASSERT_TRUE(wait_until([&] { return !b.st().session.session_active.load(); }));
    EXPECT_EQ(b.notice(), "ホストにより退出させられました（約5分間 再入室できません）");
    EXPECT_TRUE(b.timeline_has("キックされた"));
    EXPECT_FALSE(b.connected());
    std::this_thread::sleep_for(1500ms);  // longer than the first back-off step
    EXPECT_EQ(capture.count("WS 再接続中"), 0u);
    EXPECT_TRUE(wait_until([&] { return !in_room(a, b); }));
}

TEST_F(RoomNet, TheSameUserOverASecondConnectionReplacesTheFirst) {
    base::env::set_value("MIRUN_PERSIST_USER_ID", "1");  // both loops read the one saved id
    Participant first, second;
    first.join("One", "ROOM55");
    // Waiting here settles which connection is the older one, and so which of the two has to end.
    ASSERT_TRUE(wait_until([&] { return first.connected(); }));
    second.join("Two", "ROOM55");
    ASSERT_TRUE(wait_until([&] { return !first.st().session.session_active.load(); }));
    // Shows that both really used the saved id; with different ids they would simply be two peers
    // in the room.
    EXPECT_EQ(first.id(), second.id());
    EXPECT_EQ(first.notice(), "同じユーザーが別の接続（別ウィンドウ/OBS等）で入室したため、この接続を終了しました");
    EXPECT_TRUE(second.connected());
    EXPECT_EQ(capture.count("WS 再接続中"), 0u);
}

TEST_F(RoomNet, ServiceRestartReconnectsWithTheBackoffWhilePeersStay) {
    Participant a, b;
    a.join("A", "ROOM66");
    ASSERT_TRUE(wait_until([&] { return a.host() == a.id(); }));
    b.join("B", "ROOM66");
    ASSERT_TRUE(wait_until([&] { return in_room(a, b) && in_room(b, a); }));
    // Both connections must be up before the service goes away, because their negotiation still
    // needs it.
    ASSERT_TRUE(wait_until([&] { return a.timeline_has(": Connected") && b.timeline_has(": Connected"); }));

    // At speed 8 a session delay of 1000 ms takes about 125 ms of real time, while the log still
    // names the unscaled value checked below.
    base::session_clock().set_speed(8.0);
    service.reset();
    // Both must have noticed the loss before the service returns. Otherwise the wait after the
    // restart could be met by the old connection's flag.
    ASSERT_TRUE(wait_until([&] { return !a.connected() && !b.connected(); }));
    restart_service();
    ASSERT_TRUE(wait_until([&] { return a.connected() && b.connected(); }));
    for (Participant* p : {&a, &b}) {
        EXPECT_TRUE(p->timeline_has("WS切断 → 再接続へ"));
        EXPECT_TRUE(p->timeline_has("WS再接続予約（1000ms 後・試行1/8）"));
        EXPECT_TRUE(p->timeline_has("WS再接続成功"));
    }
    // The peer-to-peer side never noticed: nobody was cleaned up or counted out.
    EXPECT_TRUE(in_room(a, b) && in_room(b, a));
    EXPECT_FALSE(a.timeline_has("RTC切断・クリーンアップ"));
    EXPECT_FALSE(b.timeline_has("RTC切断・クリーンアップ"));
    EXPECT_EQ(a.host(), a.id());
    // Waits, unlike the check on A, because B may have to hear of the host again after its
    // reconnection.
    EXPECT_TRUE(wait_until([&] { return b.host() == a.id(); }));
}

}  // namespace
}  // namespace mirun::app::net
