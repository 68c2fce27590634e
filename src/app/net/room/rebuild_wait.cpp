/*
 * Forwards transport statuses and delays a peer's removal, so that a connection being rebuilt does
 * not cost the peer its layer. A held removal gets a ticket from RebuildWait and a detached wait
 * of its own, so the statuses behind it pass without delay. When the time is up, the removal is
 * sent only if the ticket still stands and the transport has no such peer.
 */
#include "app/net/room/rebuild_wait.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/diag/session_log.hpp"
#include "app/net/room/election.hpp"
#include "app/net/session/clock_asio.hpp"
#include "app/net/session/runtime.hpp"
#include "app/state/state.hpp"
#include "base/channel_asio.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::session";

void timeline(SharedState& st, std::string text) { push_timeline(*st.diag.session_log.lock(), std::move(text)); }

asio::awaitable<void> removal_after_wait(rtc::Sender<rtc::RtcStatus> out, std::shared_ptr<RebuildWait> wait,
                                         std::function<bool(const std::string&)> has_peer,
                                         std::shared_ptr<SharedState> state, std::string peer, uint64_t ticket) {
    co_await sleep_for(kRebuildWait);
    // Checked before the connection: a wait that was replaced, or ended by gone() or reset(), must
    // send nothing even when the peer has no connection.
    if (!wait->end(peer, ticket)) co_return;
    if (has_peer(peer)) {
        base::log::info(kTarget, "再構築待ち終了: 新しい接続あり → レイヤーはそのまま peer={}", peer);
        co_return;
    }
    base::log::info(kTarget, "再構築待ち終了: 新しい接続なし → 削除へ peer={}", peer);
    out.send(rtc::rtc_status::PeerRemoved{std::move(peer)});
}

}  // namespace

std::optional<uint64_t> RebuildWait::begin(const std::string& peer) {
    auto p = peers_.lock();
    if (p->gone.contains(peer)) return std::nullopt;
    // A repeated removal overwrites the ticket: after 1 and then 2, end(peer, 1) returns false and
    // only the later wait counts.
    return p->waiting[peer] = ++p->last_ticket;
}

bool RebuildWait::end(const std::string& peer, uint64_t ticket) {
    auto p = peers_.lock();
    auto it = p->waiting.find(peer);
    if (it == p->waiting.end() || it->second != ticket) return false;
    p->waiting.erase(it);
    return true;
}

void RebuildWait::gone(const std::string& peer) {
    auto p = peers_.lock();
    p->waiting.erase(peer);
    p->gone.insert(peer);
}

void RebuildWait::returned(const std::string& peer) { peers_.lock()->gone.erase(peer); }

void RebuildWait::reset() {
    auto p = peers_.lock();
    // last_ticket is kept. Counting from 0 again could give a new wait the number of one still
    // sleeping from the session before.
    p->waiting.clear();
    p->gone.clear();
}

asio::awaitable<void> hold_back_rebuilt_peers(rtc::Receiver<rtc::RtcStatus> in, rtc::Sender<rtc::RtcStatus> out,
                                              std::shared_ptr<RebuildWait> wait,
                                              std::function<bool(const std::string&)> has_peer,
                                              std::shared_ptr<SharedState> state) {
    auto ex = co_await asio::this_coro::executor;
    while (auto v = co_await base::async_recv<rtc::RtcStatus>(in)) {
        const auto* removed = std::get_if<rtc::rtc_status::PeerRemoved>(&*v);
        const auto ticket = removed ? wait->begin(removed->peer) : std::nullopt;
        if (!ticket) {
            out.send(std::move(*v));
            continue;
        }
        base::log::info(kTarget, "RTC切断（在室中）→ 再構築を待ちレイヤーを保持 peer={} wait_ms={}", removed->peer,
                        std::chrono::milliseconds(kRebuildWait).count());
        timeline(*state, fmt::format("RTC切断（在室中）→ 再構築待ち: {}", timeline_short_id(removed->peer)));
        // The peer is copied into the coroutine, since `removed` points into `v`, which ends with
        // this pass.
        spawn_detached(ex, removal_after_wait(out, wait, has_peer, state, removed->peer, *ticket), "rebuild wait");
    }
}

}  // namespace mirun::app::net
