/*
 * Drives run_room_session from connection to end against a scripted signalling service and checks
 * what it leaves behind in the shared state. FakeService supplies the connect port and keeps the
 * sending end of each accepted link, through which a test pushes events or drops the connection.
 * The Session fixture runs the coroutine on two background threads, while the test thread polls
 * with eventually(), sends commands over cmd_tx and collects the outcome with wait_result(). A
 * test waits for a connection before pushing events, and calls wait_result() before its ports and
 * captured variables go away.
 */
#include "app/net/session/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <thread>

#include "app/net/session/clock_asio.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A scripted signalling service: each connect either fails or hands out a link whose events the
// test feeds.
struct FakeService {
    // Held by the session's threads in connect, send_text and close, and by the test thread in
    // push, drop and connects. The tests read sent and closes without it only after wait_result()
    // has joined those threads.
    std::mutex m;
    std::vector<bool> accept;  // per connect attempt; beyond the list: accept
    size_t attempts = 0;
    std::vector<base::Channel<SessionEvent>::Sender> links;
    std::vector<std::string> sent;
    int closes = 0;

    // Only connect is set; the other ports stay empty functions unless a test fills them in. The
    // lambdas capture this, so the service has to outlive the session.
    SessionPorts ports() {
        SessionPorts p;
        p.connect = [this]() -> asio::awaitable<std::expected<SignalLink, std::string>> {
            std::lock_guard l(m);
            const size_t n = attempts++;
            // With accept = {true, false}, attempt 0 connects, attempt 1 is refused and attempt 2
            // connects again because the list has run out.
            if (n < accept.size() && !accept[n]) co_return std::unexpected(std::string("connection refused"));
            auto [tx, rx] = base::make_channel<SessionEvent>();
            links.push_back(std::move(tx));
            SignalLink link;
            link.events = std::make_shared<base::Channel<SessionEvent>::Receiver>(std::move(rx));
            link.send_text = [this](const std::string& t) {
                std::lock_guard l(m);
                sent.push_back(t);
                return true;
            };
            link.close = [this] {
                std::lock_guard l(m);
                ++closes;
            };
            co_return link;
        };
        return p;
    }
    // Needs an accepted connect first, because back() on an empty vector is undefined. Only the
    // newest link gets the event.
    void push(SessionEvent e) {
        std::lock_guard l(m);
        links.back().send(std::move(e));
    }
    // The live link drops (its sender goes).
    void drop() {
        std::lock_guard l(m);
        // Overwriting the sender releases it, which ends the link without a Closed event. The
        // emptied entry stays last until the next accepted connect, so nothing should be pushed in
        // between.
        links.back() = {};
    }
    size_t connects() {
        std::lock_guard l(m);
        return attempts;
    }
};

SessionEvent kicked(KickUntil until) {
    SessionEvent e;
    e.kind = SessionEvent::Kind::Kicked;
    e.until = until;
    return e;
}
SessionEvent refused(SessionEvent::Kind kind) {
    SessionEvent e;
    e.kind = kind;
    return e;
}
SessionEvent room_locked() { return refused(SessionEvent::Kind::RoomLocked); }
// closed(false) is the plain loss of a connection, which leads to a reconnection; either flag set
// ends the session instead.
SessionEvent closed(bool replaced, bool user_id_in_use = false) {
    SessionEvent e;
    e.kind = SessionEvent::Kind::Closed;
    e.replaced = replaced;
    e.user_id_in_use = user_id_in_use;
    return e;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        state = SharedState::create();
        auto [tx, rx] = base::make_channel<NetCommand>();
        cmd_tx = std::move(tx);
        cmd_rx = std::move(rx);
    }
    // The clock outlives the fixture, so a speed-up left in place would shorten the waits of later
    // tests.
    void TearDown() override { base::session_clock().set_speed(1.0); }

    // Runs the session on a strand of a two-thread io_context until it returns.
    void start(SessionPorts ports, SessionParams params = {}) {
        // An empty user_id replaces params as a whole, so a test that sets any other member, such
        // as join_answer, must give a user_id too or lose it.
        if (params.user_id.empty()) params = {std::nullopt, std::pair{1280u, 720u}, "11111111", "Aki", "ABC234"};
        asio::co_spawn(asio::make_strand(io),
                       run_room_session(state, cmd_rx, std::move(params), std::move(ports)),
                       [this](std::exception_ptr, std::expected<SessionEnd, std::string> r) {
                           std::lock_guard l(m);
                           result = std::move(r);
                       });
        // The threads start after co_spawn because run() returns at once when the io_context has
        // no work.
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    std::optional<std::expected<SessionEnd, std::string>> wait_result(std::chrono::seconds limit = 20s) {
        for (auto t0 = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - t0 < limit;) {
            {
                std::lock_guard l(m);
                if (result) break;
            }
            std::this_thread::sleep_for(5ms);
        }
        // run() returns when no work is left, so past the join no session code can touch the
        // test's locals. Clearing the vector lets the next table case call start() again.
        for (auto& t : threads) t.join();
        threads.clear();
        std::lock_guard l(m);
        return result;
    }
    // Polls up to 2000 times, 5 ms apart, so it gives up after roughly 10 s. pred runs on the test
    // thread while the session is running, so it should read through locks or atomics.
    bool eventually(auto pred) {
        for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
        return pred();
    }

    std::shared_ptr<SharedState> state;
    NetSender cmd_tx;
    NetReceiver cmd_rx;
    asio::io_context io;
    std::vector<std::thread> threads;
    std::mutex m;
    // Nothing while the session runs; then the inner value holds a SessionEnd, or the error of a
    // failed first connection. Hence the tests check r before *r.
    std::optional<std::expected<SessionEnd, std::string>> result;
};

TEST_F(Session, KickReplacementAndALockedDoorEndWithTheirNoticesAndNoReconnection) {
    // The 90 s kick is computed before the sessions run, so a little less is left when it arrives;
    // anything above 60 s and up to 120 s rounds up to the same 2 minutes.
    struct Case {
        SessionEvent event;
        SessionEnd end;
        std::string notice;
    } cases[] = {
        {kicked(std::nullopt), SessionEnd::Kicked, "ホストにより退出させられました"},
        {kicked(std::optional<int64_t>{}), SessionEnd::Kicked,
         "ホストにより退出させられました（このセッション中は再入室できません）"},
        {kicked(base::session_clock().wall_ms() + 90'000), SessionEnd::Kicked,
         "ホストにより退出させられました（約2分間 再入室できません）"},
        {closed(true), SessionEnd::Replaced,
         "同じユーザーが別の接続（別ウィンドウ/OBS等）で入室したため、この接続を終了しました"},
        {room_locked(), SessionEnd::RoomLocked, "このルームはロックされています"},
        {refused(SessionEvent::Kind::RoomFull), SessionEnd::RoomFull, "このルームは満員です（定員8人）"},
        // The card refused: another install showed itself under the id a moment before.
        {closed(false, true), SessionEnd::UserIdInUse, "このユーザーIDはこのルームで別の端末が使っています"},
    };
    for (auto& c : cases) {
        // The previous case ran the io_context out of work, which leaves it stopped; without
        // restart() the new threads' run() would return immediately.
        io.restart();
        result.reset();
        FakeService svc;
        start(svc.ports());
        ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
        svc.push(c.event);
        auto r = wait_result();
        ASSERT_TRUE(r && *r);
        EXPECT_EQ(**r, c.end);
        EXPECT_EQ(state->session.session_notice.lock()->value_or(""), c.notice);
        EXPECT_EQ(svc.connects(), 1u);
        // The next case relies on this too: its wait for ws_connected must not be satisfied by the
        // old session's value.
        EXPECT_FALSE(state->session.ws_connected.load());
        EXPECT_EQ(svc.closes, 1);
    }
}

// A member already in the room whose reconnection finds the room locked keeps its session.
TEST_F(Session, ALockedRoomOnReconnectionKeepsTheSession) {
    base::log::Capture logs;
    FakeService svc;
    SessionPorts ports = svc.ports();
    ports.dispatch = [](SessionEvent&, bool& joined_once, const NatSize&) -> asio::awaitable<std::expected<void, std::string>> {
        joined_once = true;  // every event here stands for the room-joined of the first entry
        co_return std::expected<void, std::string>{};
    };
    start(std::move(ports));
    ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    svc.push(SessionEvent{});
    svc.push(room_locked());
    // An ordinary drop after the locked event: the back-off line in the log can appear only if the
    // session outlived that event.
    svc.push(closed(false));
    ASSERT_TRUE(eventually([&] { return logs.contains("WS切断 → 1000ms 後に再接続（試行 1/8）"); }));
    EXPECT_FALSE(state->session.session_notice.lock()->has_value());
    cmd_tx.send(Leave{});
    auto r = wait_result();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, SessionEnd::Left);
}

TEST_F(Session, BackoffRunsEightAttemptsThenGivesUpUntilLeave) {
    base::session_clock().set_speed(200.0);  // 47 s of back-off in a quarter of a second
    base::log::Capture logs;
    FakeService svc;
    // The entry succeeds and the eight reconnections fail, which makes the nine connects checked
    // below. A tenth connect would be accepted, so one retry too many would show up as a success.
    svc.accept = {true, false, false, false, false, false, false, false, false};
    start(svc.ports());
    ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    svc.drop();
    ASSERT_TRUE(eventually([&] { return logs.contains("WS再接続上限（8回）到達 → 再接続停止（P2Pは継続）"); }));
    for (auto [ms, n] : {std::pair{1000, 1}, {2000, 2}, {4000, 3}, {8000, 4}, {8000, 8}})
        EXPECT_TRUE(logs.contains(fmt::format("WS切断 → {}ms 後に再接続（試行 {}/8）", ms, n))) << n;
    EXPECT_EQ(svc.connects(), 9u);
    EXPECT_FALSE(state->session.ws_connected.load());
    cmd_tx.send(Leave{});
    auto r = wait_result();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, SessionEnd::Left);
    // This text differs from the one of a leave while connected, so it shows that Leave was
    // handled in the disconnected state.
    auto tl = state->diag.session_log.lock()->timeline;
    EXPECT_EQ(tl.back().second, "退出（切断中・ロビーへ戻る）");
}

TEST_F(Session, ReconnectsAfterADropAndACommandCutsTheWaitShort) {
    base::log::Capture logs;
    FakeService svc;
    start(svc.ports());
    ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    svc.push(closed(false));
    ASSERT_TRUE(eventually([&] { return logs.contains("WS切断 → 1000ms 後に再接続（試行 1/8）"); }));
    cmd_tx.send(RestartPipeline{});  // no restart: the reconnection is tried at once
    ASSERT_TRUE(eventually([&] { return logs.contains("WS 再接続成功"); }));
    EXPECT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    EXPECT_FALSE(logs.contains("送信パイプライン再起動"));
    cmd_tx.send(Leave{});
    auto r = wait_result();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(svc.connects(), 2u);
}

TEST_F(Session, HostLeavingSaysGoodbyeAndTheEndClosesEveryKnownPeerOnce) {
    FakeService svc;
    auto ports = svc.ports();
    std::vector<std::string> closed_ids;
    // The transport's list, the peers map and the peer layers overlap on bbbbbbbb, while cccccccc
    // is known to the transport alone. This tells closing the union apart from closing any one
    // list.
    ports.transport_peer_ids = []() -> asio::awaitable<std::vector<std::string>> {
        co_return std::vector<std::string>{"bbbbbbbb", "cccccccc"};
    };
    ports.close_peer_forced = [&](const std::string& id) -> asio::awaitable<void> {
        closed_ids.push_back(id);
        co_return;
    };
    state->session.peers.lock()->emplace("aaaaaaaa", PeerInfo{});
    state->session.peers.lock()->emplace("bbbbbbbb", PeerInfo{});
    state->layers.lock()->push_back(LayerState{.name = "peer:bbbbbbbb", .kind = LayerKind::peer});
    // A bare prefix yields the empty id, which is closed like the others and sorts first in the
    // expected list.
    state->layers.lock()->push_back(LayerState{.name = "peer:", .kind = LayerKind::peer});
    // The same id as start() gives the session by default, which makes it the host and so brings
    // on the host-bye message.
    state->layout.layout_host.lock()->host_id = "11111111";
    // These start away from their outside-a-room values, so the checks at the end can tell a reset
    // from a value never touched; host_fps_cap goes from 20 back to 60.
    state->layout.compose_locked = true;
    state->session.room_locked = true;
    state->layout.compose_crop.lock()->crop = NormRect{0.1f, 0.1f, 0.5f, 0.5f};
    state->layout.host_fps_cap = 20;
    const auto gen = state->session.send_generation.load();
    start(std::move(ports));
    ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    cmd_tx.send(Join{"x", "ABC234"});  // ignored while in a room
    cmd_tx.send(Leave{});
    auto r = wait_result();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, SessionEnd::Left);
    EXPECT_EQ(svc.sent, (std::vector<std::string>{R"({"type":"host-bye"})"}));
    std::sort(closed_ids.begin(), closed_ids.end());
    EXPECT_EQ(closed_ids, (std::vector<std::string>{"", "aaaaaaaa", "bbbbbbbb", "cccccccc"}));
    EXPECT_FALSE(state->layout.layout_host.lock()->host_id.has_value());
    EXPECT_FALSE(state->layout.compose_locked.load());
    EXPECT_FALSE(state->session.room_locked.load());
    EXPECT_FALSE(state->layout.compose_crop.lock()->crop.has_value());
    EXPECT_EQ(state->layout.host_fps_cap.load(), 60u);
    EXPECT_FALSE(*state->session.signal.lock());
    EXPECT_EQ(state->session.send_generation.load(), gen + 1);
    EXPECT_EQ(state->diag.session_log.lock()->timeline.back().second, "退出（ロビーへ戻る）");
}

TEST_F(Session, BackToBackRestartsCancelTheFirstTaskAndBumpTheGenerationTwice) {
    base::log::Capture logs;
    FakeService svc;
    auto ports = svc.ports();
    std::atomic<int> started{0};
    auto strand_ex = asio::make_strand(io);
    ports.restart_pipeline = [&]() -> PipelineHandle {
        const int n = ++started;
        return spawn_pipeline_task(strand_ex, [n]() -> asio::awaitable<PipelineResult> {
            co_await sleep_for(n == 1 ? 10s : 50ms);
            co_return PipelineResult{std::nullopt, std::pair{640u, 360u}};
        }());
    };
    std::atomic<int> cards{0};
    ports.send_namecard = [&](const SignalLink&, const NatSize& n) -> std::expected<void, std::string> {
        // Filters by size: only the card that follows a restart carries 640x360, so cards counts
        // finished restarts and not the card sent on connecting.
        if (n == NatSize{std::pair{1280u, 720u}}) return {};  // the card the session shows itself with
        EXPECT_EQ(n, (NatSize{std::pair{640u, 360u}}));
        ++cards;
        return {};
    };
    const auto gen = state->session.send_generation.load();
    start(std::move(ports));
    ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    cmd_tx.send(RestartPipeline{});
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
    cmd_tx.send(RestartPipeline{});
    ASSERT_TRUE(eventually([&] { return cards.load() == 1; }));
    EXPECT_EQ(logs.count("進行中の送信再起動を中断して最新要求へ差し替え"), 1u);
    // Read before Leave, because the end of a session raises the generation once more.
    EXPECT_EQ(state->session.send_generation.load(), gen + 2);
    cmd_tx.send(Leave{});
    ASSERT_TRUE(wait_result());
    // Still one after the end: the cancelled task never announced a card.
    EXPECT_EQ(cards.load(), 1);
}

// The service admits a connection only once it shows itself, so every connection, first or
// again, starts with the name card.
TEST_F(Session, EveryConnectionStartsWithTheNameCard) {
    FakeService svc;
    auto ports = svc.ports();
    std::atomic<int> cards{0};
    ports.send_namecard = [&](const SignalLink&, const NatSize& n) -> std::expected<void, std::string> {
        EXPECT_EQ(n, (NatSize{std::pair{1280u, 720u}}));
        ++cards;
        return {};
    };
    start(std::move(ports));
    ASSERT_TRUE(eventually([&] { return cards.load() == 1; }));
    svc.drop();
    ASSERT_TRUE(eventually([&] { return svc.connects() == 2 && cards.load() == 2; }));
    cmd_tx.send(Leave{});
    ASSERT_TRUE(wait_result());
}

TEST_F(Session, AUserIdRefusedAtTheDoorIsTold) {
    struct Case {
        const char* error;
        std::optional<std::string> notice;
    } cases[] = {
        {"websocket error: user id in use", "このユーザーIDはこのルームで別の端末が使っています"},
        {"websocket error: connection refused", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // The state is shared by the cases, so a notice left by the first would make the second,
        // which expects none, fail.
        state->session.session_notice.lock()->reset();
        SessionPorts ports;
        ports.connect = [&]() -> asio::awaitable<std::expected<SignalLink, std::string>> {
            co_return std::unexpected(std::string(c.error));
        };
        io.restart();
        result.reset();
        start(std::move(ports));
        auto r = wait_result();
        ASSERT_TRUE(r && !*r);
        EXPECT_EQ(*state->session.session_notice.lock(), c.notice);
    }
}

TEST_F(Session, AReconnectionThatFindsTheUserIdTakenEndsWithTheNotice) {
    FakeService svc;
    auto ports = svc.ports();
    // Copied before the port is replaced, so the wrapper below can still reach the fake's own
    // connect for the first attempt.
    auto connect = ports.connect;
    std::atomic<int> attempts{0};
    ports.connect = [&, connect]() -> asio::awaitable<std::expected<SignalLink, std::string>> {
        if (attempts++ > 0) co_return std::unexpected(std::string("websocket error: user id in use"));
        co_return co_await connect();
    };
    start(std::move(ports));
    ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
    svc.drop();
    auto r = wait_result();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(**r, SessionEnd::UserIdInUse);
    // Two attempts, the entry and one reconnection: a taken id stops the back-off instead of using
    // up its eight tries.
    EXPECT_EQ(attempts.load(), 2);
    EXPECT_EQ(*state->session.session_notice.lock(), "このユーザーIDはこのルームで別の端末が使っています");
}

// The page's join is answered with the room's verdict on the first entry, and a refusal it was
// told so is not told again as a notice.
TEST_F(Session, TheJoinIsAnsweredWithTheRoomsVerdict) {
    struct Answer {
        std::mutex m;
        // Inner nothing means the join was not refused, which covers both admission and a
        // connection dropped before a verdict.
        std::optional<std::optional<std::string>> given;  // outer nothing: not answered
        bool has() {
            std::lock_guard l(m);
            return given.has_value();
        }
    };
    struct Case {
        const char* name;
        bool connects;
        std::function<void(FakeService&)> then;
        std::optional<std::string> refusal;
        bool goes_on = false;
    } cases[] = {
        {"admitted", true, [](FakeService& s) { s.push(SessionEvent{}); }, std::nullopt, true},
        {"a full room", true, [](FakeService& s) { s.push(refused(SessionEvent::Kind::RoomFull)); }, "このルームは満員です（定員8人）"},
        {"a locked room", true, [](FakeService& s) { s.push(room_locked()); }, "このルームはロックされています"},
        {"the id taken with the card", true, [](FakeService& s) { s.push(closed(false, true)); },
         "このユーザーIDはこのルームで別の端末が使っています"},
        {"banned", true, [](FakeService& s) { s.push(kicked(std::optional<int64_t>{})); },
         "ホストにより退出させられました（このセッション中は再入室できません）"},
        {"dropped before a verdict", true, [](FakeService& s) { s.drop(); }, std::nullopt, true},
        {"the id taken at the door", false, nullptr, "このユーザーIDはこのルームで別の端末が使っています"},
        {"the service unreachable", false, nullptr, "websocket error: connection refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        io.restart();
        result.reset();
        state->session.session_notice.lock()->reset();
        FakeService svc;
        auto ports = svc.ports();
        ports.dispatch = [](SessionEvent& e, bool& joined_once, const NatSize&) -> asio::awaitable<std::expected<void, std::string>> {
            // The refusals must leave joined_once false, since once it is set a locked room no
            // longer ends the session.
            if (e.kind == SessionEvent::Kind::Room) joined_once = true;  // stands for "room-joined"
            co_return std::expected<void, std::string>{};
        };
        if (!c.connects) {
            // An unreachable service is told with its raw error, so the expected refusal doubles
            // as the error to return; for a taken id the error text and the notice differ.
            const std::string error = c.refusal->starts_with("websocket") ? *c.refusal : "websocket error: user id in use";
            ports.connect = [error]() -> asio::awaitable<std::expected<SignalLink, std::string>> {
                co_return std::unexpected(error);
            };
        }
        auto answer = std::make_shared<Answer>();
        SessionParams params{std::nullopt, std::pair{1280u, 720u}, "11111111", "Aki", "ABC234"};
        params.join_answer = std::make_shared<JoinAnswer>([answer](std::optional<std::string> r) {
            std::lock_guard l(answer->m);
            answer->given = std::move(r);
        });
        start(std::move(ports), std::move(params));
        if (c.connects) {
            ASSERT_TRUE(eventually([&] { return state->session.ws_connected.load(); }));
            EXPECT_FALSE(answer->has());  // connected, no verdict yet
            c.then(svc);
        }
        ASSERT_TRUE(eventually([&] { return answer->has(); }));
        EXPECT_EQ(*answer->given, c.refusal);
        if (c.refusal) {
            // Without a join_answer the same refusals end up in session_notice, as the table of
            // the first session test checks; here the answer takes its place.
            EXPECT_FALSE(state->session.session_notice.lock()->has_value());
        }
        if (c.goes_on) cmd_tx.send(Leave{});
        ASSERT_TRUE(wait_result());
    }
}

TEST_F(Session, AFailedFirstConnectionStopsThePublishingItStarted) {
    FakeService svc;
    svc.accept = {false};
    const auto gen = state->session.send_generation.load();
    start(svc.ports());
    auto r = wait_result();
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), "connection refused");
    // The generation is raised even though no connection came up, just as at the end of a joined
    // session.
    EXPECT_EQ(state->session.send_generation.load(), gen + 1);
    EXPECT_TRUE(state->diag.session_log.lock()->timeline.empty());
}

}  // namespace
}  // namespace mirun::app::net
