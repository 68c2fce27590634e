/*
 * Turns the command channel into a chain of room sessions, run one at a time. The first join, from
 * the environment or the channel, triggers the one-off preparation; then each pass of the loop
 * marks the session active, opens the microphone, sets up a new peer channel and hands over to
 * run_room_session, which reads the same command receiver until it ends. The lobby then takes back
 * the shared flags and waits for the next join. A failed session does not end the loop; a closed
 * channel does.
 */
#include "app/net/session/lobby.hpp"

#include "app/config/config.hpp"
#include "app/diag/session_log.hpp"
#include "app/net/session/clock_asio.hpp"
#include "app/state/state.hpp"
#include "app/store/user_id_store.hpp"
#include "base/channel_asio.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::session";

// Waits for a Join; Leave and RestartPipeline outside a session mean nothing.
asio::awaitable<std::optional<Join>> next_join(NetReceiver& rx) {
    for (;;) {
        auto cmd = co_await base::async_recv<NetCommand>(rx);
        // Empty means that every sender is gone and the queue is drained.
        if (!cmd) co_return std::nullopt;
        if (auto* j = std::get_if<Join>(&*cmd)) co_return std::move(*j);
    }
}

std::optional<Join> autojoin_from_env() {
    if (!config::autojoin_enabled()) return std::nullopt;
    // No answer is set, so a refusal has no page to go to; with no name or room configured this
    // joins ZIVODU as Mirun.
    Join j{config::name().value_or("Mirun"), config::room().value_or("ZIVODU")};
    base::log::info(kTarget, "MIRUN_AUTOJOIN=1: UI を待たず自動入室 room={} name={}", j.room, j.name);
    return j;
}

// The compositor leaves lobby idle at its next tick; a stalled one delays the join by 2 s at most.
asio::awaitable<void> wait_lobby_idle(SharedState& st) {
    if (!config::lobby_idle_enabled()) co_return;
    base::Clock& clock = base::session_clock();
    const auto start = clock.now();
    for (;;) {
        // Held at zero, so a clock reading earlier than `start` cannot give a negative time.
        const auto elapsed = std::max(base::Clock::duration::zero(), clock.now() - start);
        // Looked at before the limit, so a flag cleared late still counts as resumed.
        if (!st.compose.lobby_idle_pending.load()) {
            base::log::info(kTarget, "lobby idle: 入室 → 合成ループ再開待ち {}ms",
                            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
            co_return;
        }
        if (elapsed > std::chrono::seconds(2)) {
            base::log::warn(kTarget, "lobby idle: 合成ループ再開待ちタイムアウト");
            co_return;
        }
        co_await sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_lobby(std::shared_ptr<SharedState> state, NetReceiver rx,
                                                            LobbyPorts ports) {
    auto& st = *state;
    std::optional<Join> join = autojoin_from_env();
    // The environment's join goes first; commands already queued stay in rx for the session to
    // read.
    if (!join) join = co_await next_join(rx);
    if (!join) {
        base::log::info(kTarget, "join channel closed before any join request; net idle");
        co_return std::expected<void, std::string>{};
    }

    const std::string user_id = get_user_id();
    if (ports.prepare)
        if (auto r = co_await ports.prepare(user_id); !r) {
            // The page gets the error as its refusal. This return comes before the loop, so finish
            // is not run.
            if (join->answer) join->answer->give(r.error());
            co_return std::unexpected(r.error());
        }
    *st.session.my_user_id.lock() = user_id;

    while (join) {
        st.session.session_active.store(true);
        // The microphone is open only while in a room; each session opens it afresh, so a device
        // plugged in since the last one (or after a failed start) is taken.
        if (ports.start_vad) ports.start_vad();
        co_await wait_lobby_idle(st);
        reset_session_log();
        {
            // A fresh channel each session: the end of the previous one dropped its sender.
            auto [tx, prx] = base::make_channel<PeerMessage>();
            *st.session.peer_message_tx.lock() = std::move(tx);
            if (ports.forward_peer_messages) ports.forward_peer_messages(std::move(prx));
        }
        SessionParams params;
        // Without this port both values stay empty and the session joins receive-only.
        if (ports.choose_local_source) std::tie(params.send_task, params.nat_size) = co_await ports.choose_local_source();
        *st.session.ice_legs.lock() = signal::IceLegTable{};
        params.user_id = user_id;
        params.name = join->name;
        params.room = join->room;
        // From here the session gives the verdict: it answers the page once admitted, refused or
        // ended.
        params.join_answer = std::move(join->answer);
        SessionPorts sp = ports.session_ports ? ports.session_ports(join->name, join->room) : SessionPorts{};
        auto outcome = co_await run_room_session(state, rx, std::move(params), std::move(sp));
        // The one error a session returns is a failed first connect, which comes back before
        // end_session_cleanup.
        if (!outcome) {
            base::log::error(kTarget, "セッションがエラー終了 e={}", outcome.error());
            push_timeline(*st.diag.session_log.lock(), fmt::format("セッションエラー: {}", outcome.error()));
            // A session that never connected leaves no clean-up of its own behind.
            st.session.peer_message_tx.lock()->reset();
        } else if (*outcome == SessionEnd::Left) {
            // Left also covers a command channel that closed during the session; next_join below
            // then returns empty and the loop ends.
            base::log::info(kTarget, "退出 → ロビーへ戻り次の入室を待つ");
        } else if (*outcome == SessionEnd::Replaced) {
            base::log::warn(kTarget, "replaced → セッション終了・次の入室を待つ");
        } else if (*outcome == SessionEnd::RoomLocked) {
            base::log::warn(kTarget, "room-locked → セッション終了・次の入室を待つ");
        } else if (*outcome == SessionEnd::RoomFull) {
            base::log::warn(kTarget, "room-full → セッション終了・次の入室を待つ");
        } else if (*outcome == SessionEnd::UserIdInUse) {
            base::log::warn(kTarget, "user id in use → セッション終了・次の入室を待つ");
        } else {
            base::log::warn(kTarget, "kicked → セッション終了・次の入室を待つ");
        }
        st.session.session_active.store(false);
        { auto mic = std::exchange(*st.session.mic_capture.lock(), std::nullopt); }
        st.session.local_speaking.store(false);
        if (ports.flush_ice_stats) ports.flush_ice_stats();
        // A Leave or RestartPipeline queued ahead of the next Join is dropped here and never
        // reaches that session.
        join = co_await next_join(rx);
    }
    if (ports.finish) co_await ports.finish();
    co_return std::expected<void, std::string>{};
}

}  // namespace mirun::app::net
