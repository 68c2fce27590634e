/*
 * Drives run_lobby to its end on a local io_context, with fake ports that count their calls and
 * keep what they are given. Each test queues its commands first and then runs the lobby on its own
 * thread, so no timing is involved. The fake connect always fails, which makes every session
 * short: it ends with an error and the lobby moves on to the next join. The tests then read the
 * counters and the shared state the lobby left behind.
 */
#include "app/net/session/lobby.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;

struct Lobby : ::testing::Test {
    testing::TempDataDir dir;
    std::shared_ptr<SharedState> st = SharedState::create();
    int prepared = 0, vad_starts = 0, sources = 0;
    std::vector<std::string> connects;
    std::vector<base::Channel<PeerMessage>::Receiver> forwarded;
    std::vector<bool> active_during_session, vad_in_session;

    // No compositor runs here to clear the pending flag, so the wait for it is switched off.
    Lobby() { base::env::set_value("MIRUN_LOBBY_IDLE", "0"); }
    ~Lobby() override { base::env::unset_value("MIRUN_LOBBY_IDLE"); }

    LobbyPorts ports() {
        LobbyPorts p;
        p.prepare = [this](const std::string&) -> asio::awaitable<std::expected<void, std::string>> {
            ++prepared;
            co_return std::expected<void, std::string>{};
        };
        p.start_vad = [this] {
            ++vad_starts;
            // Records the flag at the moment of the call, which pins the order: session_active is
            // set before the microphone starts.
            vad_in_session.push_back(st->session.session_active.load());
        };
        p.choose_local_source = [this]() -> asio::awaitable<std::pair<std::optional<PipelineHandle>, NatSize>> {
            ++sources;
            // An empty pair means no send task and no size, so there is no publishing to cancel
            // when connect fails.
            co_return std::pair<std::optional<PipelineHandle>, NatSize>{};
        };
        // Keeping the receivers lets a test check afterwards whether each channel's sender is
        // gone.
        p.forward_peer_messages = [this](base::Channel<PeerMessage>::Receiver rx) { forwarded.push_back(std::move(rx)); };
        p.session_ports = [this](const std::string& name, const std::string& room) {
            SessionPorts sp;
            sp.connect = [this, name, room]() -> asio::awaitable<std::expected<SignalLink, std::string>> {
                // Stored as room/name, so Join{"A", "ROOM22"} becomes "ROOM22/A".
                connects.push_back(room + "/" + name);
                active_during_session.push_back(st->session.session_active.load());
                co_return std::unexpected(std::string("connection refused"));
            };
            return sp;
        };
        return p;
    }
    // Once preparation succeeds, the lobby ends only on a closed channel, so the caller must drop
    // its sender before calling this.
    std::expected<void, std::string> run(NetReceiver rx, LobbyPorts p) {
        asio::io_context io;
        auto f = asio::co_spawn(io, run_lobby(st, std::move(rx), std::move(p)), asio::use_future);
        io.run();
        return f.get();
    }
};

TEST_F(Lobby, PreparesOnceAndRunsASessionPerJoinWithAFreshPeerChannel) {
    auto [tx, rx] = base::make_channel<NetCommand>();
    // These two come ahead of any join and must be skipped; the two joins after them give the
    // counts of 2 below.
    tx.send(Leave{});
    tx.send(RestartPipeline{});
    tx.send(Join{"A", "ROOM22"});
    tx.send(Join{"B", "ROOM33"});
    { auto gone = std::move(tx); }
    ASSERT_TRUE(run(std::move(rx), ports()));
    EXPECT_EQ(prepared, 1);
    // The microphone opens with each session, so a device that failed once gets another try.
    EXPECT_EQ(vad_starts, 2);
    EXPECT_EQ(vad_in_session, (std::vector<bool>{true, true}));
    EXPECT_EQ(sources, 2);
    EXPECT_EQ(connects, (std::vector<std::string>{"ROOM22/A", "ROOM33/B"}));
    EXPECT_EQ(active_during_session, (std::vector<bool>{true, true}));
    EXPECT_FALSE(st->session.session_active.load());
    EXPECT_EQ(st->session.my_user_id.snapshot().size(), 8u);
    // Each session had its own channel, and a failed session leaves none behind.
    ASSERT_EQ(forwarded.size(), 2u);
    EXPECT_FALSE(st->session.peer_message_tx.lock()->has_value());
    // Finished means the first sender is gone and nothing is left queued.
    EXPECT_TRUE(forwarded[0].is_finished());
    auto& timeline = st->diag.session_log.lock()->timeline;
    ASSERT_FALSE(timeline.empty());
    EXPECT_EQ(timeline.back().second, "セッションエラー: connection refused");
}

// With no join at all, the lobby returns success before it reaches prepare.
TEST_F(Lobby, ClosedChannelBeforeAnyJoinEndsWithoutPreparing) {
    auto [tx, rx] = base::make_channel<NetCommand>();
    { auto gone = std::move(tx); }
    ASSERT_TRUE(run(std::move(rx), ports()));
    EXPECT_EQ(prepared, 0);
    EXPECT_TRUE(connects.empty());
}

TEST_F(Lobby, AutojoinNeedsExactlyOne) {
    // The channel is closed from the start, so a connect can only come from the environment: "1"
    // gives one, "true" gives none.
    for (auto [value, joins] : {std::pair{"1", 1u}, std::pair{"true", 0u}}) {
        // Both values share one fixture, so the first round's connect must not count in the
        // second.
        connects.clear();
        base::env::set_value("MIRUN_AUTOJOIN", value);
        auto [tx, rx] = base::make_channel<NetCommand>();
        { auto gone = std::move(tx); }
        ASSERT_TRUE(run(std::move(rx), ports()));
        EXPECT_EQ(connects.size(), joins) << value;
        if (joins) EXPECT_EQ(connects[0], "ZIVODU/Mirun");
    }
    base::env::unset_value("MIRUN_AUTOJOIN");
}

TEST_F(Lobby, AFailedPreparationEndsTheLobbyWithItsError) {
    auto p = ports();
    p.prepare = [](const std::string&) -> asio::awaitable<std::expected<void, std::string>> {
        co_return std::unexpected(std::string("no transport"));
    };
    // The sender stays alive here: the lobby must return on the error itself, without waiting for
    // the channel to close.
    auto [tx, rx] = base::make_channel<NetCommand>();
    tx.send(Join{"A", "ROOM22"});
    auto r = run(std::move(rx), std::move(p));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no transport");
    // The queued join was taken, yet no session started for it.
    EXPECT_TRUE(connects.empty());
}

}  // namespace
}  // namespace mirun::app::net
