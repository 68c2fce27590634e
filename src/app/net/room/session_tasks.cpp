/*
 * Runs the coroutines that carry traffic between the peer connections and the signalling client,
 * the encoder, the room background and the layout side. Each loop awaits one channel and ends when
 * a receive yields nothing, so closing the channel is how it stops. The loops share the session
 * state, much of it behind per-field locks, and both keyframe loops share the slot that holds the
 * encoder's sender. A removed peer is cleared either by the status loop, which may go on to elect
 * a host, or by the forced close, which does not.
 */
#include "app/room_items/room_items.hpp"
#include "app/net/room/session_tasks.hpp"

#include "app/room_bg/selection/room_bg.hpp"
#include "app/room_bg/video_xfer.hpp"

#include <mutex>

#include "app/compose/alpha_pack.hpp"
#include "app/diag/session_log.hpp"
#include "app/layers/layer.hpp"
#include "app/layout/layout_memory.hpp"
#include "app/net/room/election.hpp"
#include "app/net/room/events.hpp"
#include "app/net/session/clock_asio.hpp"
#include "app/state/state.hpp"
#include "base/channel_asio.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"
#include "signal/icestats.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::session";

void timeline(SharedState& st, std::string text) { push_timeline(*st.diag.session_log.lock(), std::move(text)); }

// Returns its own shared pointer, so the client outlives the lock and stays valid for the caller
// even if the session replaces it meanwhile.
std::shared_ptr<signal::SignalClient> current_client(SharedState& st) { return *st.session.signal.lock(); }

// The election's view of the transport, for the paths that run outside the room events.
RoomEventPorts election_ports(const rtc::Rtc& rtc) {
    RoomEventPorts p;
    // The coroutine reads `rtc` from the lambda object, so the returned ports must live until the
    // awaited call has finished.
    p.peer_ids = [rtc]() -> asio::awaitable<std::vector<std::string>> { co_return rtc.peer_ids(); };
    return p;
}

std::mutex g_app_handler_mutex;
AppMessageHandler g_app_handler;

}  // namespace

void set_app_message_handler(AppMessageHandler handler) {
    std::lock_guard lock(g_app_handler_mutex);
    g_app_handler = std::move(handler);
}

void handle_app_message(SharedState& st, const std::string& peer, const nlohmann::json& value) {
    AppMessageHandler handler;
    {
        std::lock_guard lock(g_app_handler_mutex);
        // The handler is called from a copy after the lock is released, so it may install another
        // handler without deadlocking; a handler just replaced can still finish a call.
        handler = g_app_handler;
    }
    if (handler) handler(st, peer, value);
    else base::log::debug(kTarget, "layout message dropped peer={}", peer);
}

// Each lock here is a temporary that ends with its statement, so none of these is held while the
// helpers in between run. The alpha pack entry goes unconditionally, unlike in the status loop.
void forget_peer_records(SharedState& st, const std::string& id) {
    st.session.peers.lock()->erase(id);
    remove_alpha_pack_peer(st, id);
    st.session.peer_badges.lock()->erase(id);
    st.layout.layout_host.lock()->src_rects.erase(id);
    room_items::clear_owner_room_items(st, id);
    room_bg::forget_peer_room_bg(st, id);
}

asio::awaitable<void> forward_signal_out(rtc::Receiver<rtc::SignalOut> rx, std::shared_ptr<SharedState> state,
                                         rtc::Rtc rtc) {
    auto& st = *state;
    while (auto v = co_await base::async_recv<rtc::SignalOut>(rx)) {
        // Looked up again for each item, since the client can change between two of them. With no
        // client the item is skipped, whatever its kind.
        auto client = current_client(st);
        if (!client) continue;
        if (auto* o = std::get_if<rtc::signal_out::Offer>(&*v)) {
            if (auto r = client->send_sdp_offer(o->to, o->sdp); !r)
                base::log::warn(kTarget, "failed to forward offer e={}", r.error().to_string());
        } else if (auto* a = std::get_if<rtc::signal_out::Answer>(&*v)) {
            if (auto r = client->send_sdp_answer(a->to, a->sdp); !r)
                base::log::warn(kTarget, "failed to forward answer e={}", r.error().to_string());
        } else if (auto* c = std::get_if<rtc::signal_out::IceCandidate>(&*v)) {
            if (auto r = client->send_ice_candidate(c->to, c->candidate); !r)
                base::log::warn(kTarget, "failed to forward ice e={}", r.error().to_string());
        } else if (auto* ir = std::get_if<rtc::signal_out::IceRestart>(&*v)) {
            // `ir` points into `v`, which stays in the coroutine frame across this wait. Only a
            // failure needs work here: it falls back to a scheduled reconnect.
            auto r = co_await rtc.make_ice_restart_offer(ir->peer);
            if (!r) {
                base::log::warn(kTarget, "ice restart offer failed → 通常再接続へ e={} to={}", r.error().text(), ir->peer);
                timeline(st, fmt::format("ICE Restart失敗 → 通常再接続予約: {}", timeline_short_id(ir->peer)));
                rtc.schedule_reconnect(ir->peer);
            }
        }
    }
}

asio::awaitable<void> handle_rtc_status_loop(rtc::Receiver<rtc::RtcStatus> rx, std::shared_ptr<SharedState> state,
                                             PeerLeftFn peer_left, rtc::Rtc rtc, PeerLeftFn forget_session_peer) {
    auto& st = *state;
    // Held in this frame for the whole loop, which keeps the ports alive through every election
    // awaited below.
    auto ports = election_ports(rtc);
    while (auto v = co_await base::async_recv<rtc::RtcStatus>(rx)) {
        if (auto* i = std::get_if<rtc::rtc_status::Info>(&*v)) {
            timeline(st, fmt::format("接続状態 {}: {}", timeline_short_id(i->peer), i->text));
            signal::record_ice_leg(*st.session.ice_legs.lock(), i->peer, i->text);
        } else if (auto* r = std::get_if<rtc::rtc_status::IceRestart>(&*v)) {
            timeline(st, fmt::format("ICE Restart {} 回目: {}", r->attempt, timeline_short_id(r->peer)));
        } else if (auto* p = std::get_if<rtc::rtc_status::PeerRemoved>(&*v)) {
            const std::string id = p->peer;
            base::log::info(kTarget, "RtcStatus::PeerRemoved → cleanup peer={}", id);
            // The layout is remembered before `peer_left`, because that call makes the peer's
            // layer go and its place could no longer be recorded.
            layout::remember_room_layout(st);
            peer_left(id);
            {
                auto peers = st.session.peers.lock();
                peers->erase(id);
            }
            // A peer whose connection closed by itself may come back: only a marked entry goes.
            remove_alpha_pack_peer_if_gone(st, id);
            st.session.peer_badges.lock()->erase(id);
            st.layout.layout_host.lock()->src_rects.erase(id);
            room_items::clear_owner_room_items(st, id);
            signal::close_ice_leg(*st.session.ice_legs.lock(), id);
            timeline(st, fmt::format("RTC切断・クリーンアップ: {}", timeline_short_id(id)));
            // A host whose connection alone went is still the room's host while the service lists it.
            if (host_is_gone(st, id) && !st.layout.layout_host.lock()->in_room.contains(id))
                co_await elect_host(st, ports, id);
            // Reached only after an election, if one was needed, has finished; the next status is
            // not read before then either.
            room_bg::forget_peer_room_bg(st, id);
            if (forget_session_peer) forget_session_peer(id);
        }
    }
}

namespace {

// One forced keyframe of the running encoder, when there is one.
void force_keyframe(const IdrSlot& slot) {
    // The lock lasts for this statement only, so the send below works on a copy while a restart is
    // free to change the slot.
    std::optional<IdrSender> tx = *slot->lock();
    if (!tx) return;
    if (tx->send(std::monostate{})) return;
    // A restart may have put a newer encoder's sender there meanwhile: keep that one.
    auto held = slot->lock();
    if (*held && (*held)->same_channel(*tx)) held->reset();
}

}  // namespace

asio::awaitable<void> forward_keyframe_requests(rtc::Receiver<std::string> rx, IdrSlot slot) {
    std::optional<base::Clock::time_point> last_forced;
    while (auto from = co_await base::async_recv<std::string>(rx)) {
        base::log::info(kTarget, "PLI 受信 → IDR 要求をエンコーダへ転送 from={}", *from);
        // A request inside the interval waits for its end; whatever else came in meanwhile is
        // answered by that one keyframe.
        if (last_forced) {
            // With the 250 ms interval and a keyframe forced at 0, a request at 100 waits 150 and
            // is served at 250. A request at 600 finds the interval over and does not wait.
            const auto due = *last_forced + kKeyframeRequestInterval;
            if (const auto now = base::session_clock().now(); now < due) co_await sleep_for(due - now);
            size_t joined = 0;
            while (rx.try_recv()) ++joined;
            if (joined > 0) base::log::debug(kTarget, "キーフレーム要求を集約 n={}", joined + 1);
        }
        // Taken after the wait, so the next interval counts from this keyframe. It is set even
        // when the slot turns out to be empty.
        last_forced = base::session_clock().now();
        force_keyframe(slot);
    }
}

asio::awaitable<void> forward_path_bitrate(rtc::Receiver<uint64_t> rx, std::shared_ptr<SharedState> state) {
    while (auto bps = co_await base::async_recv<uint64_t>(rx)) state->session.path_bitrate_bps = *bps;
    // The channel has ended, so the last figure no longer applies; 0 lifts the limit instead of
    // leaving an old one in force.
    state->session.path_bitrate_bps = 0;
}

asio::awaitable<void> forward_first_keyframes(rtc::Receiver<std::string> rx, IdrSlot slot) {
    while (auto peer = co_await base::async_recv<std::string>(rx)) {
        base::log::info(kTarget, "新しい接続 → 最初のキーフレームをエンコーダへ要求 peer_id={}", *peer);
        force_keyframe(slot);
    }
}

asio::awaitable<void> forward_peer_messages(base::Channel<PeerMessage>::Receiver rx,
                                            std::shared_ptr<SharedState> state, rtc::Rtc rtc) {
    auto& st = *state;
    while (auto m = co_await base::async_recv<PeerMessage>(rx)) {
        if (!m->value) continue;
        if (rtc.send_signal_json(m->peer, *m->value)) continue;
        auto client = current_client(st);
        if (!client) continue;
        // `to` is added to a copy, leaving the message's own JSON unchanged: for p1, {"a":1} goes
        // out as {"a":1,"to":"p1"}. A value that is not an object is sent without it.
        nlohmann::json copy = *m->value;
        if (copy.is_object()) copy["to"] = m->peer;
        (void)client->send_json(copy);
    }
}

asio::awaitable<void> forward_app_messages(rtc::Receiver<rtc::AppMessage> rx, std::shared_ptr<SharedState> state) {
    while (auto m = co_await base::async_recv<rtc::AppMessage>(rx)) handle_app_message(*state, m->peer, m->value);
}

asio::awaitable<void> forward_file_events(rtc::Receiver<rtc::FileEvent> rx, std::shared_ptr<SharedState> state) {
    while (auto e = co_await base::async_recv<rtc::FileEvent>(rx)) room_bg::on_file_channel_message(state, std::move(*e));
}

// The reference parameters are used after the wait, so the caller must keep the state, the
// callback and the id alive until this coroutine completes.
asio::awaitable<void> close_peer_forced(rtc::Rtc rtc, SharedState& st, const PeerLeftFn& peer_left,
                                        const std::string& peer_id) {
    co_await rtc.close_peer(peer_id);
    layout::remember_room_layout(st);
    peer_left(peer_id);
    forget_peer_records(st, peer_id);
}

}  // namespace mirun::app::net
