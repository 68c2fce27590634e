/*
 * Keeps one WebRTC connection per peer and runs its signalling, repair, media and rate control as
 * coroutines on one executor. Events of the stack reach the code through handlers bound to a
 * ConnCtx, which mostly spawn a task. Offers, answers and candidates pass through a queue per
 * peer, so one is finished before the next begins. rtc->peers holds the current entry of a peer,
 * and its pc may be swapped while a task is suspended, so code compares pointers again after a
 * co_await. Encoded video goes to every live sink, and a periodic look at each connection's
 * counters sets the shared bitrate. The Rtc methods at the end forward to these functions.
 */
#include "rtc/rtc.hpp"

#include <boost/asio/append.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cmath>
#include <deque>
#include <map>
#include <random>
#include <mutex>
#include <set>

#include "base/env.hpp"
#include "base/channel_asio.hpp"
#include "base/locked.hpp"
#include "base/log.hpp"
#include "rtc/file_channel.hpp"
#include "rtc/impl/rtc_inner.hpp"
#include "rtc/rate_control.hpp"
#include "rtc/receive.hpp"
#include "rtc/signal_message.hpp"

#ifndef MIRUN_STUN_HOST
// Used when the build defines no host of its own; make_rtc_config puts it into the default STUN
// URL with port 3478.
#define MIRUN_STUN_HOST "127.0.0.1"
#endif

namespace mirun::rtc::impl {
namespace asio = boost::asio;
using namespace std::chrono_literals;
namespace log = base::log;
using RtcPtr = std::shared_ptr<RtcInner>;

namespace {
constexpr std::string_view kTarget = "mirun_rtc";

// Awaits a stack completion. The coroutine resumes from a fresh handler on its executor, never
// inside the completion callback itself.
template <class T, class F>
Task<std::expected<T, std::string>> await_done(F start) {
    using R = std::expected<T, std::string>;
    // The awaitable is lazy: start runs when the caller awaits it, not when await_done is called.
    // What start needs must therefore be captured by value.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
        [start = std::move(start)](auto handler) mutable {
            // The handler can only be moved, while the callback given to start may be copied on
            // its way through the stack. The shared optional lets all copies refer to the one
            // handler.
            auto h = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            start([h](R r) {
                // A second call of the callback finds the optional empty and does nothing.
                // Resuming a coroutine twice would be undefined, so the handler is taken out and
                // the optional reset before the post.
                if (!*h) return;
                auto hh = std::move(**h);
                h->reset();
                asio::post(asio::append(std::move(hh), std::move(r)));
            });
        },
        asio::use_awaitable);
}

Task<> sleep_for(asio::any_io_executor ex, std::chrono::milliseconds d) {
    asio::steady_timer t(ex, d);
    co_await t.async_wait(asio::use_awaitable);
}

std::string json_list(const std::vector<std::string>& v) { return nlohmann::json(v).dump(); }

}  // namespace

// Per-connection state of the handlers; the stack holds it through the connection's events.
struct ConnCtx {
    std::string peer_id;
    std::weak_ptr<RtcInner> rtc;
    // Weak on purpose: the connection holds the event handlers and they hold this context, so a
    // shared pointer here would close a cycle and the connection would never be destroyed.
    std::weak_ptr<PeerConnection> pc;
    // Carried from one file channel message to the next; the text and the binary handler work on
    // the same state.
    FileReceiveState file_state;
    // Local candidates counted by type as they are sent out, reported in one status line when
    // gathering ends.
    uint32_t host = 0, srflx = 0, prflx = 0, relay = 0;
    // Null until on_track sees a video track, so handlers that may run earlier check it first.
    std::unique_ptr<VideoReceiver> video;
    // Made together with `video` in on_track. arm_expiry uses both without a check of its own.
    std::unique_ptr<asio::steady_timer> expiry;
    // Empty until an audio track arrives; on_rtp drops audio before that.
    std::optional<AudioRateLimiter> audio;
    SendRateController rate;
    // The previous reading, from which the next one takes its differences. Empty before the first
    // reading, which then serves as the baseline only.
    std::optional<VideoLinkStats> last_stats;
    // What went out between looks, newest last, for the last two seconds.
    struct SentStep {
        Clock::time_point at;
        double secs;
        uint64_t bytes, media, resent;
    };
    std::deque<SentStep> sent_steps;
    // When the share of a whole second was last judged, which happens about once a second although
    // the counters are read four times as often.
    std::optional<Clock::time_point> window_judged_at;
    Clock::time_point last_stats_at;
    // last_heard_at is the last look at which the RTCP count had grown. back_until is set when
    // RTCP returns after a silence, and loss figures are left out until then.
    std::optional<Clock::time_point> last_heard_at, back_until;
};

// A connection with the two channels it opened, not yet entered in rtc->peers. The caller either
// puts all three into an entry together or closes the connection.
struct CreatedConnection {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> signal_dc, file_dc;
};

// `video_pt`: the payload type our video goes out under, when not our own.
std::expected<CreatedConnection, RtcError> create_peer_connection(const RtcPtr& rtc, const std::string& peer_id,
                                                                  std::optional<int> video_pt = std::nullopt);
std::vector<std::string> peer_ids(const RtcInner& rtc);
Task<std::expected<std::shared_ptr<PeerEntry>, RtcError>> get_or_create_peer_connection(
    RtcPtr rtc, std::string peer_id, bool is_offerer, std::optional<int> video_pt = std::nullopt);
Task<> close_peer(RtcPtr rtc, std::string peer_id);
void spawn_close_peer_connection(std::shared_ptr<PeerConnection> pc);
Task<std::expected<void, RtcError>> make_offer(RtcPtr rtc, std::string peer_id, std::shared_ptr<PeerEntry> entry);
Task<std::expected<void, RtcError>> make_answer(RtcPtr rtc, std::string peer_id, std::shared_ptr<PeerConnection> pc);
bool file_channel_open(const RtcInner& rtc, const std::string& peer_id) {
    auto entry = get_peer_connection(rtc, peer_id);
    return entry && entry->file_dc && entry->file_dc->ready_state() == DcState::Open;
}

// Also 0 when there is no such peer or no file channel, so 0 alone does not mean that a chunk can
// be sent; file_channel_open tells that.
uint64_t file_buffered_amount(const RtcInner& rtc, const std::string& peer_id) {
    auto entry = get_peer_connection(rtc, peer_id);
    return entry && entry->file_dc ? entry->file_dc->buffered_amount() : 0;
}

void push_status_text(const RtcInner& rtc, const std::string& peer_id, std::string text);
Task<std::expected<void, RtcError>> handle_remote_offer(RtcPtr rtc, std::string from, std::string sdp);
Task<std::expected<void, RtcError>> handle_remote_answer(RtcPtr rtc, std::string from, std::string sdp);
Task<std::expected<void, RtcError>> handle_remote_candidate(RtcPtr rtc, std::string from, nlohmann::json candidate);
void drop_waiting_signals(RtcInner& rtc, const std::string& peer_id);
void queue_remote_description(const RtcPtr& rtc, const std::string& from, bool offer, std::string sdp);
void queue_remote_candidate(const RtcPtr& rtc, const std::string& from, const nlohmann::json& candidate);
Task<> handle_signal_message(RtcPtr rtc, std::string peer_id, std::string message);
Task<> apply_buffered_candidates(RtcPtr rtc, std::string peer_id, std::shared_ptr<PeerEntry> entry);
Task<> renegotiate(RtcPtr rtc, std::string peer_id);
bool is_peer_left_held(RtcInner& rtc, const std::string& peer_id);

namespace {

// The status channel is optional: without one, reports are dropped silently and callers need not
// check.
void send_status(const RtcInner& r, RtcStatus s) {
    if (r.config.status_tx) r.config.status_tx->send(std::move(s));
}

template <class F>
void spawn(const RtcPtr& rtc, F&& make_task) {
    // Detached, so nobody receives the task's result: a task that can fail has to log or report
    // the failure itself.
    asio::co_spawn(rtc->ex, std::forward<F>(make_task), asio::detached);
}

// Each lock lasts for its own statement only, so the two are never held together. With the SSRC
// gone, request_keyframe refuses the peer until a new video track is seen.
void erase_hold_and_ssrc(RtcInner& r, const std::string& id) {
    r.peer_left_hold.lock()->erase(id);
    r.remote_ssrcs.lock()->erase(id);
}

Task<> close_and_wait(asio::any_io_executor ex, std::shared_ptr<PeerConnection> pc) {
    if (!pc) co_return;
    // The callback captures pc, so the connection lives until its close has completed even when
    // the entry that held it is already gone.
    auto closing = await_done<void>([pc](Done<void> done) { pc->close([done] { done({}); }); });
    co_await std::move(closing);
}

Task<> on_connection_state(RtcPtr rtc, std::string peer, std::shared_ptr<PeerConnection> own, ConnState st);
void on_track(const RtcPtr& rtc, const std::shared_ptr<ConnCtx>& ctx, RemoteTrack track);
void on_rtp(const RtcPtr& rtc, const std::shared_ptr<ConnCtx>& ctx, RemoteTrack::Kind kind, RtpPacket p);
Task<> video_stats_task(std::weak_ptr<RtcInner> weak, asio::any_io_executor ex, std::shared_ptr<ConnCtx> ctx);
void arm_expiry(const RtcPtr& rtc, const std::shared_ptr<ConnCtx>& ctx);

void on_ice_candidate(RtcInner& r, ConnCtx& ctx, std::optional<std::pair<unsigned, std::string>> c) {
    // An empty candidate marks the end of gathering. It is turned into a status line with the
    // counts and is not passed on to the peer.
    if (!c) {
        send_status(r, rtc_status::Info{ctx.peer_id, fmt::format("ICE収集完了 host={} srflx={} prflx={} relay={}",
                                                                 ctx.host, ctx.srflx, ctx.prflx, ctx.relay)});
        return;
    }
    switch (candidate_type(c->second)) {
        case CandidateType::host: ++ctx.host; break;
        case CandidateType::srflx: ++ctx.srflx; break;
        case CandidateType::prflx: ++ctx.prflx; break;
        case CandidateType::relay: ++ctx.relay; break;
    }
    // The stack names the m-line only; mid and ufrag stay null as it reports them.
    r.signal_tx.send(signal_out::IceCandidate{ctx.peer_id, candidate_to_json(c->second, std::nullopt,
                                                                            static_cast<uint16_t>(c->first))});
}

void on_signal_dc_closed_while_held(const RtcPtr& rtc, const std::string& peer, const std::weak_ptr<PeerConnection>& weak) {
    // For a peer that is not held, a closed signal channel is left alone here; the connection
    // state decides what happens to it.
    if (!is_peer_left_held(*rtc, peer)) return;
    auto pc = weak.lock();
    if (!pc) return;
    log::info(kTarget, "peer-left-hold 中に DC が閉じた → 退出確定・クローズ peer_id={}", peer);
    // Only the connection is closed here. Its record stays in rtc->peers until on_connection_state
    // sees Closed and removes it.
    spawn_close_peer_connection(pc);
}

}  // namespace

bool ice_loopback_only() { return base::env::exactly_one("MIRUN_ICE_LOOPBACK"); }

// Builds a connection and wires its events without ever suspending, and does not touch rtc->peers:
// entering it there is the caller's step. The stats task and the place among the video sinks are
// set up here, so a connection the caller discards has them too until it is closed and released.
std::expected<CreatedConnection, RtcError> create_peer_connection(const RtcPtr& rtc, const std::string& peer_id,
                                                                  std::optional<int> video_pt) {
    // close_all sets this flag before it closes anything, so a task that was already waiting
    // cannot bring up a new connection behind it.
    if (rtc->shut_down) return std::unexpected(RtcError::webrtc("transport closed"));
    PeerSetup setup;
    setup.peer_id = peer_id;
    for (const auto& u : rtc->config.stun_urls)
        if (auto s = stun_uri(u)) {
            setup.stun_uri = *s;  // the stack takes one STUN server
            break;
        }
    // Unlike STUN, every TURN URL that can be converted is kept, each with the credentials of its
    // own entry.
    for (const auto& e : rtc->config.ice_servers)
        for (const auto& u : e.urls)
            if (auto t = turn_uri(u, e.username, e.credential)) setup.turn_uris.push_back(*t);
    setup.loopback_only = ice_loopback_only();

    auto ctx = std::make_shared<ConnCtx>();
    ctx->peer_id = peer_id;
    ctx->rtc = rtc;
    std::weak_ptr<RtcInner> weak = rtc;
    // Wraps a handler so that it runs only while the transport still exists. The context is held
    // strongly and the transport weakly: a connection that outlives the transport drops its events
    // instead of keeping it alive.
    auto with_rtc = [weak, ctx](auto&& f) {
        return [weak, ctx, f](auto&&... args) {
            if (auto r = weak.lock()) f(r, ctx, std::forward<decltype(args)>(args)...);
        };
    };
    PeerEvents ev;
    // The text is copied because the view belongs to the callback, while the task may read it
    // after the callback has returned.
    ev.signal_text = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, std::string_view text) {
        spawn(r, handle_signal_message(r, c->peer_id, std::string(text)));
    });
    // Binary messages on the signal channel are read as the same JSON envelope as text ones.
    ev.signal_binary = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, std::vector<uint8_t> data) {
        spawn(r, handle_signal_message(r, c->peer_id, std::string(data.begin(), data.end())));
    });
    ev.file_text = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, std::string_view text) {
        if (!r->config.file_event_tx) return;
        if (auto e = file_text_message(c->file_state, c->peer_id, text)) r->config.file_event_tx->send(std::move(*e));
    });
    ev.file_binary = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, std::vector<uint8_t> data) {
        // Checked before the message is parsed: with nobody to receive file events, file_state is
        // left untouched.
        if (!r->config.file_event_tx) return;
        if (auto e = file_binary_message(c->file_state, c->peer_id, data)) r->config.file_event_tx->send(std::move(*e));
    });
    ev.signal_closed = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c) {
        on_signal_dc_closed_while_held(r, c->peer_id, c->pc);
    });
    ev.ice_candidate = with_rtc(
        [](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, std::optional<std::pair<unsigned, std::string>> cand) {
            on_ice_candidate(*r, *c, std::move(cand));
        });
    ev.connection_state = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, ConnState st) {
        log::info(kTarget, "peer connection state peer_id={} s={}", c->peer_id, state_name(st));
        // The task gets the very connection that reported, not just the peer's id. By the time it
        // runs the entry may hold another one, and on_connection_state tells them apart by this
        // pointer.
        if (auto pc = c->pc.lock()) spawn(r, on_connection_state(r, c->peer_id, pc, st));
    });
    ev.negotiation_needed = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c) {
        spawn(r, renegotiate(r, c->peer_id));
    });
    ev.track = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, RemoteTrack t) { on_track(r, c, t); });
    ev.rtp = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, RemoteTrack::Kind k, RtpPacket p,
                         std::function<void()> release) {
        on_rtp(r, c, k, std::move(p));
        release();
    });
    ev.keyframe_request = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c) {
        r->keyframe_request_tx.send(c->peer_id);
    });
    ev.first_keyframe_needed = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c) {
        r->first_keyframe_tx.send(c->peer_id);
    });
    ev.video_back = with_rtc([](const RtcPtr&, const std::shared_ptr<ConnCtx>& c) {
        if (c->video) c->video->back_after_silence(Clock::now());
    });
    // A reported gap may change the receiver's next deadline, so the timer is set again after it,
    // just as after each packet.
    ev.video_lost = with_rtc([](const RtcPtr& r, const std::shared_ptr<ConnCtx>& c, uint16_t seq, uint32_t count) {
        if (!c->video) return;
        c->video->on_lost(seq, count, Clock::now());
        arm_expiry(r, c);
    });

    auto ex = rtc->ex;
    // The last argument gives the connection a way to run functions on our executor.
    auto pc = rtc->make_connection(std::move(setup), std::move(ev),
                                   [ex](std::function<void()> f) { asio::post(ex, std::move(f)); });
    if (!pc) return std::unexpected(RtcError::webrtc(pc.error()));
    // Can be set only now, as the events had to exist before the connection. Until then
    // c->pc.lock() gives null and the handlers that need the connection do nothing more.
    ctx->pc = *pc;
    // The task holds ctx strongly but the transport weakly, and it finds the connection through
    // ctx->pc, so it keeps neither of those two alive.
    spawn(rtc, video_stats_task(rtc, ex, ctx));
    // Before it joins the video sinks: once video has gone in, the stack keeps its number.
    if (video_pt) (*pc)->use_video_payload_type(*video_pt);
    {
        // write_sample walks the same list under this mutex. Entries are weak, so those of
        // destroyed connections are swept out whenever one is added.
        std::lock_guard l(rtc->video_mutex);
        std::erase_if(rtc->video_sinks, [](const auto& w) { return w.expired(); });
        rtc->video_sinks.push_back(*pc);
    }
    return CreatedConnection{*pc, (*pc)->signal_channel(), (*pc)->file_channel()};
}

// Returns shared ownership, so a task can go on using the entry after another one has erased it
// from the map. The entry is then no longer the peer's current one, which is why tasks look it up
// again after a long wait.
std::shared_ptr<PeerEntry> get_peer_connection(const RtcInner& rtc, const std::string& peer_id) {
    auto it = rtc.peers.find(peer_id);
    return it == rtc.peers.end() ? nullptr : it->second;
}

// A copy of the keys: close_all suspends between peers and each close erases from the map, which
// would break an iteration over the map itself.
std::vector<std::string> peer_ids(const RtcInner& rtc) {
    std::vector<std::string> ids;
    for (const auto& [k, v] : rtc.peers) ids.push_back(k);
    return ids;
}

Task<std::expected<std::shared_ptr<PeerEntry>, RtcError>> get_or_create_peer_connection(RtcPtr rtc, std::string peer_id,
                                                                                       bool is_offerer,
                                                                                       std::optional<int> video_pt) {
    // An existing entry comes back as it is: is_offerer and video_pt count only for a new one.
    if (auto e = get_peer_connection(*rtc, peer_id)) co_return e;
    auto created = create_peer_connection(rtc, peer_id, video_pt);
    if (!created) co_return std::unexpected(created.error());
    auto entry = std::make_shared<PeerEntry>();
    entry->pc = created->pc;
    entry->signal_dc = created->signal_dc;
    entry->file_dc = created->file_dc;
    entry->is_offerer = is_offerer;
    if (auto existing = get_peer_connection(*rtc, peer_id)) {
        // Another task won the race; the map is not held while our connection closes.
        co_await close_and_wait(rtc->ex, created->pc);
        co_return existing;
    }
    // There is no suspension between the look above and this line, so no other task on the
    // executor can slip its own entry in between.
    rtc->peers[peer_id] = entry;
    co_return entry;
}

// Forgets the peer and then closes its connection. The entry leaves the map before the wait, so a
// Closed event arriving later finds no match and sends no PeerRemoved; a caller that wants the
// removal reported must send it.
Task<> close_peer(RtcPtr rtc, std::string peer_id) {
    erase_hold_and_ssrc(*rtc, peer_id);
    auto entry = get_peer_connection(*rtc, peer_id);
    if (!entry) co_return;
    rtc->peers.erase(peer_id);
    co_await close_and_wait(rtc->ex, entry->pc);
    log::info(kTarget, "peer connection closed (forced) peer_id={}", peer_id);
}

void spawn_close_peer_connection(std::shared_ptr<PeerConnection> pc) {
    // The empty callback is there for its capture: it keeps the connection alive until the close
    // has finished. The map is not touched.
    if (pc) pc->close([pc] {});
}

Task<> close_all(RtcPtr rtc) {
    // Set first, because the loop suspends at each peer: without it a queued offer could create a
    // connection that is missing from the copied list and would stay open.
    rtc->shut_down = true;
    for (const auto& id : peer_ids(*rtc)) co_await close_peer(rtc, id);
}

// False means that nothing was handed over: the peer is unknown, its channel is missing or not
// open, or the channel refused the text. Nothing is kept for a later try.
bool send_signal_json(const RtcInner& rtc, const std::string& peer_id, const nlohmann::json& payload) {
    auto entry = get_peer_connection(rtc, peer_id);
    if (!entry) return false;
    auto dc = entry->signal_dc;
    if (!dc || dc->ready_state() != DcState::Open) return false;
    return dc->send_text(make_signal_envelope(rtc.config.self_id, peer_id, payload));
}

// Like send_file_chunk below, it sends at once or returns false; a message for a channel that is
// not open is not stored.
bool send_file_text(const RtcInner& rtc, const std::string& peer_id, const std::string& text) {
    auto entry = get_peer_connection(rtc, peer_id);
    if (!entry || !entry->file_dc || entry->file_dc->ready_state() != DcState::Open) return false;
    return entry->file_dc->send_text(text);
}

bool send_file_chunk(const RtcInner& rtc, const std::string& peer_id, std::span<const uint8_t> data) {
    auto entry = get_peer_connection(rtc, peer_id);
    if (!entry || !entry->file_dc || entry->file_dc->ready_state() != DcState::Open) return false;
    return entry->file_dc->send_binary(data);
}

void push_status_text(const RtcInner& rtc, const std::string& peer_id, std::string text) {
    send_status(rtc, rtc_status::Info{peer_id, std::move(text)});
}

// ---- offers and answers ----

namespace {

// Creates a description and brings its video section to our declared codec; applying it is the
// caller's step.
Task<std::expected<std::string, std::string>> create_description(std::shared_ptr<PeerConnection> pc, SdpType type,
                                                                 bool ice_restart) {
    // The awaitable is named: GCC 12 destroys lambda temporaries of a co_await expression twice.
    auto creating = await_done<std::string>([pc, type, ice_restart](Done<std::string> d) {
        if (type == SdpType::Offer) pc->create_offer(ice_restart, d);
        else pc->create_answer(d);
    });
    auto created = co_await std::move(creating);
    if (!created) co_return std::unexpected(created.error());
    // The codec is declared before the description is applied, so that the connection works from
    // the same text that the peer will be sent.
    co_return declare_video_codec(*created);
}

Task<std::expected<void, std::string>> apply_local(std::shared_ptr<PeerConnection> pc, SdpType type, std::string sdp) {
    auto applying = await_done<void>([pc, type, sdp](Done<void> d) { pc->set_local_description(type, sdp, d); });
    auto r = co_await std::move(applying);
    co_return r;
}

}  // namespace

// When the peer already has an entry, it is reused and keeps its old is_offerer value; an offer is
// made on it in either case.
Task<std::expected<void, RtcError>> connect_to(RtcPtr rtc, std::string peer_id) {
    auto entry = co_await get_or_create_peer_connection(rtc, peer_id, true);
    if (!entry) co_return std::unexpected(entry.error());
    co_return co_await make_offer(rtc, peer_id, *entry);
}

namespace {

// An offer of ours that did not go out leaves nothing in flight: a flag left set would keep the
// peer from ever being negotiated again.
std::unexpected<RtcError> offer_failed(PeerEntry& entry, std::string detail) {
    // Both marks are cleared together: making_offer blocks renegotiation and makes the next remote
    // offer look like a collision, and offer_started_at decides whether our own offer would win
    // it.
    entry.making_offer = false;
    entry.offer_started_at.reset();
    return std::unexpected(RtcError::webrtc(std::move(detail)));
}

// Yielding to the peer's crossing offer puts a new connection in the entry while ours was being
// offered: the peer's offer makes the connection, and ours, on a connection being closed, is
// neither sent nor a failure.
bool offer_superseded(const PeerEntry& entry, const std::shared_ptr<PeerConnection>& pc,
                      const std::string& peer_id) {
    if (entry.pc == pc) return false;
    log::info(kTarget, "own offer dropped: the peer's crossing offer was taken peer_id={}", peer_id);
    return true;
}

// The applied offer as the connection reads it back; without it there is nothing to send.
std::expected<std::string, RtcError> applied_offer(PeerEntry& entry, const PeerConnection& pc) {
    if (auto local = pc.local_description()) return *local;
    return offer_failed(entry, "no local description after applying the offer");
}

}  // namespace

// Creates, applies and sends an offer. On success making_offer stays set, as the offer is in
// flight until apply_answer clears it or the entry yields to an offer of the peer.
Task<std::expected<void, RtcError>> make_offer(RtcPtr rtc, std::string peer_id, std::shared_ptr<PeerEntry> entry) {
    // Set before the first suspension, so that renegotiate and answer_offer, running while the
    // offer is being created, already see it.
    entry->making_offer = true;
    entry->offer_started_at = std::chrono::steady_clock::now();
    // Keeps the connection this offer belongs to. answer_offer may put another into the entry
    // during either wait, and the comparison with this copy reveals it.
    auto pc = entry->pc;
    auto offer = co_await create_description(pc, SdpType::Offer, false);
    // Asked before the error is looked at: a failure on a connection that has been replaced is no
    // news, and offer_failed would clear the marks of an entry that has moved on.
    if (offer_superseded(*entry, pc, peer_id)) co_return std::expected<void, RtcError>{};
    if (!offer) co_return offer_failed(*entry, offer.error());
    auto applied = co_await apply_local(pc, SdpType::Offer, *offer);
    if (offer_superseded(*entry, pc, peer_id)) co_return std::expected<void, RtcError>{};
    if (!applied) co_return offer_failed(*entry, applied.error());
    auto local = applied_offer(*entry, *pc);
    if (!local) co_return std::unexpected(local.error());
    log::info(kTarget, "offer media lines (self) to={} media={}", peer_id, json_list(media_lines(*local)));
    // Only the copy that goes out passes through munge_sdp; the connection keeps the description
    // as it was applied.
    rtc->signal_tx.send(signal_out::Offer{peer_id, munge_sdp(*local)});
    co_return std::expected<void, RtcError>{};
}

// Expects the remote offer to be applied to pc already. It takes the connection as an argument and
// does not read entry->pc, so the answer belongs to the connection that took the offer.
Task<std::expected<void, RtcError>> make_answer(RtcPtr rtc, std::string peer_id, std::shared_ptr<PeerConnection> pc) {
    auto answer = co_await create_description(pc, SdpType::Answer, false);
    if (!answer) co_return std::unexpected(RtcError::webrtc(answer.error()));
    if (auto r = co_await apply_local(pc, SdpType::Answer, *answer); !r)
        co_return std::unexpected(RtcError::webrtc(r.error()));
    auto local = pc->local_description();
    // Without a local description there is nothing to send, and this counts as success, unlike the
    // same case for an offer.
    if (!local) co_return std::expected<void, RtcError>{};
    log::info(kTarget, "answer media lines from={} media={}", peer_id, json_list(media_lines(*local)));
    rtc->signal_tx.send(signal_out::Answer{peer_id, munge_sdp(*local)});
    co_return std::expected<void, RtcError>{};
}

// ---- remote signalling ----

Task<> handle_signal_message(RtcPtr rtc, std::string peer_id, std::string message) {
    // Messages that do not parse as an envelope are dropped without a log line.
    auto msg = parse_signal_envelope(message, rtc->config.self_id);
    if (!msg) co_return;
    std::expected<void, RtcError> result;
    std::string typ;
    if (auto* o = std::get_if<dc_signal::Offer>(&*msg)) {
        typ = "offer";
        // This waits for the signal's turn in the peer's queue, which it shares with signals given
        // to queue_remote_offer and the like. The task ends only once the signal has been handled,
        // replaced or refused.
        result = co_await handle_remote_offer(rtc, peer_id, o->sdp);
    } else if (auto* a = std::get_if<dc_signal::Answer>(&*msg)) {
        typ = "answer";
        result = co_await handle_remote_answer(rtc, peer_id, a->sdp);
    } else if (auto* c = std::get_if<dc_signal::Candidate>(&*msg)) {
        typ = "ice-candidate";
        result = co_await handle_remote_candidate(rtc, peer_id, c->candidate);
    } else {
        // Application messages do not enter the queue: they are passed on at once, even while an
        // offer that came earlier is still waiting.
        if (rtc->config.app_message_tx)
            rtc->config.app_message_tx->send(AppMessage{peer_id, std::get<dc_signal::App>(*msg).payload});
        co_return;
    }
    if (!result)
        log::warn(kTarget, "dc signal handling failed e={} peer_id={} typ={}", result.error().text(), peer_id, typ);
}

// Decides a collision of two offers the same way on both sides, with no message between them. True
// means that the peer's offer is to be ignored.
bool keeps_own_offer(std::string_view self_id, std::string_view from, const PeerEntry& entry, SigState sig,
                     std::chrono::steady_clock::time_point now) {
    // Two offers crossed: only one side may yield, or each answers a connection the other just
    // dropped. The side with the smaller id keeps its own offer while it is fresh.
    const bool own_offer_out = entry.making_offer || sig == SigState::HaveLocalOffer;
    // With ids "a" and "b", a compares "a" >= "b", goes on and may keep its offer, while b
    // compares "b" >= "a" and yields. Equal ids would yield as well.
    if (!own_offer_out || self_id >= from) return false;
    // An own offer older than kGlareWindow, or one without a start time, is not defended: its
    // answer may never come, and refusing the peer's offer then would leave both sides without a
    // connection.
    return entry.offer_started_at && now - *entry.offer_started_at < kGlareWindow;
}

namespace {

Task<std::expected<void, RtcError>> answer_offer(RtcPtr rtc, std::string from, std::string sdp) {
    log::info(kTarget, "offer media lines from={} media={}", from, json_list(media_lines(sdp)));
    // Taken before the next call, which creates a missing entry; afterwards the two cases could
    // not be told apart. It is used for the status text only.
    bool reuse = get_peer_connection(*rtc, from) != nullptr;
    // A browser numbers H.264 its own way: sending under its number for our codec puts video in
    // the first answer instead of an inactive section.
    const auto video_pt = offered_h264_payload_type(sdp);
    auto got = co_await get_or_create_peer_connection(rtc, from, false, video_pt);
    if (!got) co_return std::unexpected(got.error());
    auto entry = *got;

    // A different ICE ufrag in a new offer means that the peer has started new ICE credentials,
    // for example on a connection it rebuilt. If either description lacks a ufrag, no change is
    // assumed.
    bool ufrag_changed = false;
    if (auto old = entry->pc->remote_description()) {
        auto old_ufrag = ice_ufrag(*old);
        auto new_ufrag = ice_ufrag(sdp);
        log::debug(kTarget, "ufrag check old_ufrag={} new_ufrag={}", old_ufrag ? *old_ufrag : "None",
                   new_ufrag ? *new_ufrag : "None");
        ufrag_changed = old_ufrag && new_ufrag && *old_ufrag != *new_ufrag;
    } else {
        log::debug(kTarget, "old_desc is None");
    }
    SigState sig = entry->pc->signaling_state();
    ConnState conn = entry->pc->connection_state();
    // Any of three conditions makes the present connection unfit for this offer: we are offering,
    // its signalling is in the middle of an exchange, or the peer's credentials have changed. A
    // plain renegotiation meets none of them and keeps the connection.
    bool glare = entry->making_offer || sig != SigState::Stable || ufrag_changed;
    push_status_text(*rtc, from, fmt::format("offer受信 reuse={} sig={} conn={} glare={}", reuse, state_name(sig),
                                            state_name(conn), glare));
    // Tested before the rebuild. Returning success without an answer is intended: the peer, with
    // the larger id, is expected to yield to our offer.
    if (keeps_own_offer(rtc->config.self_id, from, *entry, sig, std::chrono::steady_clock::now())) {
        push_status_text(*rtc, from, "offer glare → 相手の offer を無視（impolite・自分の offer を優先）");
        log::info(kTarget, "offer glare → 自分の offer が先行中のため相手の offer を無視（impolite） from={}", from);
        co_return std::expected<void, RtcError>{};
    }
    if (glare) {
        push_status_text(*rtc, from, "offer glare → PC再構築（polite yield）");
        log::info(kTarget,
                  "offer glare → PC を作り直して相手の offer を受け入れる（polite yield・受信 ICE 候補は履歴から再適用） "
                  "from={}",
                  from);
        // The new connection is built before anything in the entry changes, so if this fails the
        // old one is still in place.
        auto created = create_peer_connection(rtc, from, video_pt);
        if (!created) co_return std::unexpected(created.error());
        auto old = entry->pc;
        // The entry object stays and only its contents are exchanged. A make_offer suspended on
        // the same entry then sees another pc and drops its own offer.
        entry->pc = created->pc;
        entry->signal_dc = created->signal_dc;
        entry->file_dc = created->file_dc;
        entry->making_offer = false;
        entry->remote_desc_set = false;
        // The repair count starts again, since the failures counted so far belonged to the old
        // connection.
        entry->ice_restarts = 0;
        // The new connection knows no candidates, and the peer will not repeat those it has sent,
        // some perhaps ahead of this offer. The history is queued again for
        // apply_buffered_candidates.
        entry->pending_candidates = entry->candidate_history;
        // Closed only after the entry points to the new connection: its Closed event then fails
        // the comparison in on_connection_state and does not remove the peer.
        spawn_close_peer_connection(old);
    }
    auto pc = entry->pc;
    // A refusal is not an error: the offer is still answered, with video under the number already
    // in use.
    if (video_pt && !pc->use_video_payload_type(*video_pt))
        log::info(kTarget, "video already sent under another payload type, offered one not taken from={} pt={}",
                  from, *video_pt);
    auto applying = await_done<void>([pc, sdp](Done<void> d) { pc->set_remote_description(SdpType::Offer, sdp, d); });
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(RtcError::webrtc(applied.error()));
    // After the remote description and before the answer: a candidate is matched to an m-line of
    // the remote description, so adding it earlier could fail.
    co_await apply_buffered_candidates(rtc, from, entry);
    co_return co_await make_answer(rtc, from, pc);
}

Task<std::expected<void, RtcError>> apply_answer(RtcPtr rtc, std::string from, std::string sdp) {
    log::info(kTarget, "answer media lines (peer) from={} media={}", from, json_list(media_lines(sdp)));
    auto entry = get_peer_connection(*rtc, from);
    if (!entry) co_return std::unexpected(RtcError::unknown_peer(from));
    // Our offer is no longer in flight once an answer has come, even if applying it fails below.
    // Left set, the flag would keep renegotiate from ever offering again.
    entry->making_offer = false;
    entry->offer_started_at.reset();
    auto pc = entry->pc;
    auto applying = await_done<void>([pc, sdp](Done<void> d) { pc->set_remote_description(SdpType::Answer, sdp, d); });
    auto applied = co_await std::move(applying);
    if (!applied) co_return std::unexpected(RtcError::webrtc(applied.error()));
    co_await apply_buffered_candidates(rtc, from, entry);
    co_return std::expected<void, RtcError>{};
}


std::expected<void, std::string> add_candidate(const std::shared_ptr<PeerConnection>& pc, const CandidateInit& c) {
    auto remote = pc->remote_description();
    // A candidate may name its section by mid instead of by index, and the mid can be looked up
    // only in the remote description. With none set, the lookup gets an empty text.
    auto index = mline_index_for(c, remote ? *remote : std::string());
    if (!index) return std::unexpected(fmt::format("no m-line for sdpMid {}", c.sdp_mid.value_or("(none)")));
    return pc->add_ice_candidate(*index, c.candidate);
}

// Keeps the newest candidates once a peer has sent more than any real connection needs.
void push_capped(std::vector<CandidateInit>& list, CandidateInit c, PeerEntry& e, const std::string& peer) {
    // Dropping the oldest first keeps the list at kMaxCandidates or fewer. The logged flag belongs
    // to the entry, so the two lists that use this function share one warning.
    if (list.size() >= kMaxCandidates) {
        list.erase(list.begin());
        if (!e.candidate_cap_logged) {
            e.candidate_cap_logged = true;
            log::warn(kTarget, "too many ICE candidates from the peer, oldest dropped peer_id={} cap={}", peer,
                      kMaxCandidates);
        }
    }
    list.push_back(std::move(c));
}

Task<std::expected<void, RtcError>> take_candidate(RtcPtr rtc, std::string from, CandidateInit c) {
    auto entry = get_peer_connection(*rtc, from);
    if (!entry) {
        // A candidate may arrive ahead of its offer. The peer then gets a connection right away
        // with is_offerer false, and the offer that follows finds and uses it.
        auto got = co_await get_or_create_peer_connection(rtc, from, false);
        if (!got) co_return std::unexpected(got.error());
        entry = *got;
    }
    // Each one costs the stack a check pair for every local candidate: past what any real path
    // gathers, the rest go unheard.
    if (entry->candidates_taken >= kMaxCandidates) {
        if (!std::exchange(entry->candidate_refusal_logged, true))
            log::warn(kTarget, "ICE candidates refused beyond {} for one description peer_id={}", kMaxCandidates, from);
        co_return std::expected<void, RtcError>{};
    }
    // Counts buffered and directly added candidates alike. apply_buffered_candidates sets it anew
    // for each remote description.
    ++entry->candidates_taken;
    // Every accepted candidate is also kept here, because a rebuild in answer_offer has to replay
    // them on the new connection.
    push_capped(entry->candidate_history, c, *entry, from);
    // Before the remote description there is no section to attach the candidate to, so it waits in
    // the entry and success is returned.
    if (!entry->remote_desc_set) {
        push_capped(entry->pending_candidates, std::move(c), *entry, from);
        co_return std::expected<void, RtcError>{};
    }
    if (auto r = add_candidate(entry->pc, c); !r) co_return std::unexpected(RtcError::webrtc(r.error()));
    co_return std::expected<void, RtcError>{};
}

// Adds up the strings that the peer controls, so that a small candidate with a huge mid or ufrag
// is caught too; absent fields count as zero.
size_t candidate_bytes(const CandidateInit& c) {
    return c.candidate.size() + (c.sdp_mid ? c.sdp_mid->size() : 0) +
           (c.username_fragment ? c.username_fragment->size() : 0);
}

}  // namespace

// ---- each peer's signalling in its turn ----

using SignalResult = std::expected<void, RtcError>;

// One queued signal: sdp is filled for offers and answers, candidate for candidates. `done` has to
// be called exactly once however the signal leaves the queue, be it handled, replaced, refused or
// dropped, as a coroutine may be suspended on it.
struct PeerSignal {
    enum class Kind { Offer, Answer, Candidate } kind;
    std::string sdp;
    CandidateInit candidate;
    std::function<void(SignalResult)> done;
};

// One peer's queue. While `running` is set, a run_peer_signals task is draining it, and no second
// one may be started, or two signals of a peer would be handled at the same time.
struct PeerSignals {
    std::deque<PeerSignal> waiting;
    bool running = false;
    bool full_logged = false;
    size_t replaced = 0;  // offers dropped for a newer one since the last one taken
};

namespace {

// How long the peer's next offer waits: nothing while it has offered fewer than the burst within
// the window.
std::chrono::milliseconds offer_wait(const RtcInner& rtc, const std::string& peer) {
    auto entry = get_peer_connection(rtc, peer);
    // offers_taken holds the times of the last kOfferBurst offers, so its front is the one that
    // must leave the window first. If the burst were 3 and the window 10 s, offers taken at 0, 2
    // and 4 s would make the next one wait until 10 s.
    if (!entry || entry->offers_taken.size() < kOfferBurst) return 0ms;
    const auto due = entry->offers_taken.front() + kOfferWindow;
    const auto now = std::chrono::steady_clock::now();
    // Rounded up: with 0.3 ms left, rounding down would give 0 ms and let the offer through before
    // its time.
    return due > now ? std::chrono::ceil<std::chrono::milliseconds>(due - now) : 0ms;
}

void note_offer_taken(const RtcInner& rtc, const std::string& peer) {
    auto entry = get_peer_connection(rtc, peer);
    if (!entry) return;
    // Kept in the entry, so the times survive a rebuild that reuses the entry but are lost with an
    // entry that is removed.
    entry->offers_taken.push_back(std::chrono::steady_clock::now());
    while (entry->offers_taken.size() > kOfferBurst) entry->offers_taken.pop_front();
}

// Handles the peer's signals one after another until none is left. The task holds the queue
// itself, so it stays valid whatever happens to the map in the meantime.
Task<> run_peer_signals(RtcPtr rtc, std::string peer, std::shared_ptr<PeerSignals> q) {
    while (!q->waiting.empty()) {
        if (q->waiting.front().kind == PeerSignal::Kind::Offer) {
            // A newer offer that comes meanwhile takes this one's place.
            if (const auto wait = offer_wait(*rtc, peer); wait > 0ms) {
                // The offer stays in the queue during the sleep, so that enqueue_signal can still
                // replace it. `continue` then looks at the front afresh, which may be another
                // signal or an empty queue.
                co_await sleep_for(rtc->ex, wait);
                continue;
            }
            if (const size_t n = std::exchange(q->replaced, 0); n > 0)
                log::info(kTarget, "{} offers replaced by a newer one before their turn from={}", n, peer);
        }
        PeerSignal s = std::move(q->waiting.front());
        // Removed before the signal is handled: handling suspends, and new signals may be added or
        // the rest dropped meanwhile, so no reference into the deque may be kept.
        q->waiting.pop_front();
        SignalResult r;
        if (s.kind == PeerSignal::Kind::Offer) {
            r = co_await answer_offer(rtc, peer, std::move(s.sdp));
            // Noted afterwards because the entry may come into being only in answer_offer. Offers
            // that were ignored or that failed count too.
            note_offer_taken(*rtc, peer);
        } else if (s.kind == PeerSignal::Kind::Answer) {
            r = co_await apply_answer(rtc, peer, std::move(s.sdp));
        } else {
            r = co_await take_candidate(rtc, peer, std::move(s.candidate));
        }
        s.done(std::move(r));
    }
    // Nothing suspends between finding the queue empty and this line, so a signal cannot arrive
    // unseen: it is either taken by the loop or finds running false and starts a new task.
    q->running = false;
    // Erased only if the map still holds this very queue, so that one put there under the same id
    // since then is left in place.
    if (auto it = rtc->signals.find(peer); it != rtc->signals.end() && it->second == q) rtc->signals.erase(it);
}

void enqueue_signal(const RtcPtr& rtc, const std::string& peer, PeerSignal s) {
    auto& slot = rtc->signals[peer];
    if (!slot) slot = std::make_shared<PeerSignals>();
    // A copy of the shared pointer, since `slot` refers into the map.
    auto q = slot;
    if (s.kind == PeerSignal::Kind::Offer) {
        // Only the newest offer counts: an older one still waiting is for a connection the peer
        // has given up.
        for (auto it = q->waiting.begin(); it != q->waiting.end();) {
            if (it->kind != PeerSignal::Kind::Offer) {
                ++it;
                continue;
            }
            // The callback is moved out and the signal erased before the callback runs, so the
            // queue is already consistent by then. The waiting caller gets success: its offer was
            // overtaken and did not fail.
            auto done = std::move(it->done);
            it = q->waiting.erase(it);
            ++q->replaced;
            done({});
        }
    } else if (q->waiting.size() >= kMaxQueuedSignals) {
        if (!std::exchange(q->full_logged, true))
            log::warn(kTarget, "signalling refused: {} messages of the peer wait already peer_id={}", q->waiting.size(),
                      peer);
        // The caller is released with an empty success, so a refusal shows only in the log, once
        // for the life of this queue.
        s.done({});
        return;
    }
    q->waiting.push_back(std::move(s));
    // The exchange starts the draining task for the first signal only; later ones are found by the
    // loop that is already running.
    if (!std::exchange(q->running, true)) spawn(rtc, run_peer_signals(rtc, peer, q));
}

// Resumes once the peer's signal has had its turn. Queued before the caller first suspends, so
// signals keep the order in which their tasks began. Callers name the awaitable, as GCC 12 would
// destroy the signal held in the temporary twice.
Task<SignalResult> in_turn(RtcPtr rtc, std::string peer, PeerSignal signal) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(SignalResult)>(
        [rtc = std::move(rtc), peer = std::move(peer), signal = std::move(signal)](auto handler) mutable {
            // std::function needs something that can be copied and the handler can only be moved,
            // hence the shared pointer. The handler is moved out on the first call, which is why
            // `done` may run only once.
            auto h = std::make_shared<decltype(handler)>(std::move(handler));
            // Posted rather than called, so the waiting coroutine resumes on its own and not in
            // the middle of run_peer_signals or enqueue_signal.
            signal.done = [h](SignalResult r) { asio::post(asio::append(std::move(*h), std::move(r))); };
            enqueue_signal(rtc, peer, std::move(signal));
        },
        asio::use_awaitable);
}

}  // namespace

// Releases the signals that have not begun. One being handled is not recalled: it runs to its end,
// after which its task finds the queue empty and removes it.
void drop_waiting_signals(RtcInner& rtc, const std::string& peer_id) {
    auto it = rtc.signals.find(peer_id);
    if (it == rtc.signals.end()) return;
    // The list is emptied before any callback runs, so that the callbacks work on a list no one
    // else can change.
    auto waiting = std::exchange(it->second->waiting, {});
    for (auto& s : waiting) s.done({});
}

namespace {

const char* kind_name(PeerSignal::Kind kind) {
    switch (kind) {
        case PeerSignal::Kind::Offer: return "offer";
        case PeerSignal::Kind::Answer: return "answer";
        case PeerSignal::Kind::Candidate: break;
    }
    return "candidate";
}

// Why the description goes no further, logged; nothing when it is within its bounds.
std::optional<RtcError> description_refused(const std::string& from, PeerSignal::Kind kind, std::string_view sdp) {
    auto over = description_over_bounds(sdp);
    if (!over) return std::nullopt;
    log::warn(kTarget, "{} refused ({}) from={}", kind_name(kind), *over, from);
    return RtcError::webrtc(fmt::format("{} refused: {}", kind_name(kind), *over));
}

// True when the candidate is too large to be one; logged at most once a second, as a stream of them
// would otherwise fill the log.
bool candidate_refused(RtcInner& rtc, const std::string& from, const CandidateInit& c) {
    const size_t bytes = candidate_bytes(c);
    // A candidate of exactly kMaxCandidateBytes still passes.
    if (bytes <= kMaxCandidateBytes) return false;
    ++rtc.oversized_candidates;
    const auto now = std::chrono::steady_clock::now();
    if (!rtc.oversized_candidate_logged_at || now - *rtc.oversized_candidate_logged_at >= 1s) {
        rtc.oversized_candidate_logged_at = now;
        // The count covers all peers since the last line, while peer_id names only the latest. If
        // one refusal is logged and 40 more follow within the second, the next one after that
        // second reports 41.
        log::warn(kTarget, "ICE candidate refused ({} bytes, more than {}) peer_id={} refused={}", bytes,
                  kMaxCandidateBytes, from, std::exchange(rtc.oversized_candidates, 0));
    }
    return true;
}

Task<SignalResult> take_description(RtcPtr rtc, std::string from, PeerSignal::Kind kind, std::string sdp) {
    // Checked before queueing, so that a refused description neither takes a place in the queue
    // nor replaces a good offer waiting there.
    if (auto refused = description_refused(from, kind, sdp)) co_return std::unexpected(*refused);
    PeerSignal signal{kind, std::move(sdp), {}, {}};
    auto turn = in_turn(rtc, std::move(from), std::move(signal));
    co_return co_await std::move(turn);
}

// For a caller that does not wait: its failure is only logged.
void queue_signal(const RtcPtr& rtc, const std::string& from, PeerSignal signal) {
    signal.done = [what = kind_name(signal.kind), from](SignalResult r) {
        // Replaced, refused and dropped signals end with success and leave no line here; only a
        // failure in applying one does.
        if (!r) log::warn(kTarget, "remote {} not applied from={} e={}", what, from, r.error().text());
    };
    enqueue_signal(rtc, from, std::move(signal));
}

}  // namespace

Task<std::expected<void, RtcError>> handle_remote_offer(RtcPtr rtc, std::string from, std::string sdp) {
    return take_description(std::move(rtc), std::move(from), PeerSignal::Kind::Offer, std::move(sdp));
}

Task<std::expected<void, RtcError>> handle_remote_answer(RtcPtr rtc, std::string from, std::string sdp) {
    return take_description(std::move(rtc), std::move(from), PeerSignal::Kind::Answer, std::move(sdp));
}

Task<std::expected<void, RtcError>> handle_remote_candidate(RtcPtr rtc, std::string from, nlohmann::json candidate) {
    CandidateInit c = ice_candidate_from_json(candidate);
    // Refusal is reported as success, so a caller does not treat a single bad candidate as a
    // failed connection.
    if (candidate_refused(*rtc, from, c)) co_return std::expected<void, RtcError>{};
    PeerSignal signal{PeerSignal::Kind::Candidate, {}, std::move(c), {}};
    auto turn = in_turn(rtc, std::move(from), std::move(signal));
    co_return co_await std::move(turn);
}

// A plain function: the signal is in the queue before it returns. Calls made one after another are
// therefore handled in that order, with no task start in between that could change it.
void queue_remote_description(const RtcPtr& rtc, const std::string& from, bool offer, std::string sdp) {
    const auto kind = offer ? PeerSignal::Kind::Offer : PeerSignal::Kind::Answer;
    if (description_refused(from, kind, sdp)) return;
    queue_signal(rtc, from, PeerSignal{kind, std::move(sdp), {}, {}});
}

void queue_remote_candidate(const RtcPtr& rtc, const std::string& from, const nlohmann::json& candidate) {
    CandidateInit c = ice_candidate_from_json(candidate);
    if (candidate_refused(*rtc, from, c)) return;
    queue_signal(rtc, from, PeerSignal{PeerSignal::Kind::Candidate, {}, std::move(c), {}});
}

// To be called after set_remote_description has succeeded. It never suspends, so no new candidate
// can arrive between setting the flag and emptying the list.
Task<> apply_buffered_candidates(RtcPtr rtc, std::string peer_id, std::shared_ptr<PeerEntry> entry) {
    entry->remote_desc_set = true;
    // The limit applies per description, and the replayed candidates count towards it: with 10
    // waiting, the new description starts at 10 and not at 0.
    entry->candidates_taken = entry->pending_candidates.size();
    entry->candidate_refusal_logged = false;
    // Taken out of the entry, so that the same candidates are not added a second time when the
    // next description arrives.
    auto pending = std::exchange(entry->pending_candidates, {});
    auto pc = entry->pc;
    // One candidate that does not fit does not stop the rest, as a single working pair is enough
    // to connect.
    for (const auto& c : pending)
        if (auto r = add_candidate(pc, c); !r) log::debug(kTarget, "failed to add buffered candidate e={}", r.error());
    co_return;
}

// ---- connection state and repair ----

namespace {

Task<> on_connection_state(RtcPtr rtc, std::string peer, std::shared_ptr<PeerConnection> own, ConnState st) {
    // Sent for every state, before any decision, even when the connection is no longer the peer's
    // current one.
    send_status(*rtc, rtc_status::Info{peer, std::string(state_name(st))});
    if (st == ConnState::Disconnected || st == ConnState::Failed) {
        // Such a peer has already left the signalling, so no repair could be arranged with it.
        // Losing the connection settles that it is gone.
        if (is_peer_left_held(*rtc, peer)) {
            log::info(kTarget, "peer-left-hold 中に RTC が落ちた → 退出確定・クローズ peer_id={} s={}", peer,
                      state_name(st));
            spawn_close_peer_connection(own);
            co_return;
        }
    }
    if (st == ConnState::Failed) {
        auto entry = get_peer_connection(*rtc, peer);
        // A connection already replaced may fail late: its news is not the new one's.
        if (!entry || entry->pc != own) co_return;
        // Only the side that offered repairs, or both would restart at once and collide. The count
        // goes up before the request, so failures 1 to kRepairBudget each ask for a restart and
        // the next one closes the connection.
        if (entry->is_offerer && entry->ice_restarts < kRepairBudget) {
            uint32_t n = ++entry->ice_restarts;
            log::info(kTarget, "ICE failed → ICE Restart 要求 peer_id={} attempt={}", peer, n);
            send_status(*rtc, rtc_status::IceRestart{peer, n});
            rtc->signal_tx.send(signal_out::IceRestart{peer});
            co_return;
        }
        if (entry->is_offerer) log::warn(kTarget, "ICE Restart 上限到達 → クローズ peer_id={}", peer);
        else log::info(kTarget, "ICE failed（receiver）→ restart は相手担当・クローズ peer_id={}", peer);
        // The entry stays for now: the Closed state that follows removes it and reports
        // PeerRemoved.
        spawn_close_peer_connection(entry->pc);
        co_return;
    }
    if (st == ConnState::Closed) {
        auto entry = get_peer_connection(*rtc, peer);
        // The pointer tells the current connection from one that was replaced or closed on
        // purpose. Without the test, the late end of an old connection would delete the entry of
        // the new one.
        if (entry && entry->pc == own) {
            rtc->peers.erase(peer);
            rtc->peer_left_hold.lock()->erase(peer);
            log::info(kTarget, "peer removed (connection closed) peer_id={}", peer);
            send_status(*rtc, rtc_status::PeerRemoved{peer});
        } else {
            log::info(kTarget, "peer closed but map contains a different PC (ignoring) peer_id={}", peer);
        }
    }
}

}  // namespace

Task<std::expected<void, RtcError>> make_ice_restart_offer(RtcPtr rtc, std::string peer_id) {
    auto entry = get_peer_connection(*rtc, peer_id);
    if (!entry) {
        log::warn(kTarget, "make_ice_restart_offer: peer not found peer_id={}", peer_id);
        // A peer that has gone meanwhile needs no restart, so this is no error and the caller need
        // not reconnect.
        co_return std::expected<void, RtcError>{};
    }
    // Marked before the first suspension, for the same reason as in make_offer.
    entry->making_offer = true;
    entry->offer_started_at = std::chrono::steady_clock::now();
    auto pc = entry->pc;
    auto offer = co_await create_description(pc, SdpType::Offer, true);
    if (offer_superseded(*entry, pc, peer_id)) co_return std::expected<void, RtcError>{};
    if (!offer) co_return offer_failed(*entry, offer.error());
    // on_connection_state counted this attempt when it asked for the restart. The test against
    // zero matters because the counter is unsigned and this function can also be called without a
    // counted attempt.
    auto give_back = [&] {
        entry->making_offer = false;
        if (entry->ice_restarts > 0) --entry->ice_restarts;
    };
    SigState sig = pc->signaling_state();
    // Looked at after the wait, since the state may have changed while the offer was being
    // created. A restart offer cannot be applied in the middle of another exchange.
    if (sig != SigState::Stable) {
        give_back();
        log::info(kTarget, "ICE Restart offer 破棄（signaling 非 stable）→ 通常再接続へ peer_id={} state={}", peer_id,
                  state_name(sig));
        co_return std::unexpected(RtcError::signaling_not_stable(std::string(state_name(sig))));
    }
    // This stack keeps the old ICE credentials in a restart offer, which cannot repair anything:
    // report it so the caller rebuilds the connection, and give the attempt back as no restart ran.
    auto local = pc->local_description();
    auto old_ufrag = local ? ice_ufrag(*local) : std::nullopt;
    auto new_ufrag = ice_ufrag(*offer);
    // Only two known and equal values count as unchanged. If either is missing, the restart offer
    // goes out.
    if (old_ufrag && new_ufrag && *old_ufrag == *new_ufrag) {
        give_back();
        co_return std::unexpected(RtcError::webrtc("ICE restart not supported by the stack (ufrag unchanged)"));
    }
    auto applied = co_await apply_local(pc, SdpType::Offer, *offer);
    if (offer_superseded(*entry, pc, peer_id)) co_return std::expected<void, RtcError>{};
    if (!applied) co_return offer_failed(*entry, applied.error());
    auto sent = applied_offer(*entry, *pc);
    if (!sent) co_return std::unexpected(sent.error());
    log::info(kTarget, "ICE Restart offer sent to={} media={}", peer_id, json_list(media_lines(*sent)));
    rtc->signal_tx.send(signal_out::Offer{peer_id, munge_sdp(*sent)});
    co_return std::expected<void, RtcError>{};
}

Task<> renegotiate(RtcPtr rtc, std::string peer_id) {
    auto entry = get_peer_connection(*rtc, peer_id);
    if (!entry) co_return;
    // Before the first remote description, negotiation belongs to connect_to or to the answer, and
    // a second offer would collide with it. The other two tests keep a new offer from crossing an
    // exchange under way.
    if (!entry->remote_desc_set || entry->making_offer || entry->pc->signaling_state() != SigState::Stable) co_return;
    if (auto r = co_await make_offer(rtc, peer_id, entry); !r)
        log::warn(kTarget, "renegotiation offer failed e={} peer_id={}", r.error().text(), peer_id);
}

namespace {

Task<> reconnect_task(RtcPtr rtc, std::string peer_id) {
    auto entry = get_peer_connection(*rtc, peer_id);
    if (!entry) co_return;
    // Read before the entry is closed and written into its successor below. Starting from zero in
    // each new entry would make the repair budget endless.
    uint32_t n = entry->ice_restarts;
    if (n >= kRepairBudget) {
        log::warn(kTarget, "再接続上限（3回）→ クローズ peer_id={}", peer_id);
        // Closes the connection but leaves the entry, which on_connection_state removes and
        // reports once the state is Closed.
        co_await close_and_wait(rtc->ex, entry->pc);
        co_return;
    }
    // Up to half a second more than the stated delay: two sides that offered at once and failed
    // together would otherwise rebuild at the same instant and collide again.
    static thread_local std::mt19937 rng{std::random_device{}()};
    auto extra = std::chrono::milliseconds(
        std::uniform_int_distribution<int64_t>(0, rtc->config.repair_second.count() / 2)(rng));
    // With repair_second at 1 s, the attempts wait 2, 4 and 6 s for n = 0, 1 and 2, each with up
    // to 0.5 s on top.
    auto delay = rtc->config.repair_second * (2 * n + 2) + extra;
    log::info(kTarget, "通常再接続を予約 peer_id={} attempt={} delay_ms={}", peer_id, n + 1, delay.count());
    co_await sleep_for(rtc->ex, delay);
    // If the peer was removed during the delay, reconnecting would bring back someone who has
    // left.
    if (!get_peer_connection(*rtc, peer_id)) co_return;
    // The old connection is closed and its entry erased first, since get_or_create_peer_connection
    // would otherwise return the broken one.
    co_await close_peer(rtc, peer_id);
    // Entered as the offerer, so that this side also handles the next failure.
    auto got = co_await get_or_create_peer_connection(rtc, peer_id, true);
    if (!got) {
        log::warn(kTarget, "再接続 PC 構築失敗 peer_id={} e={}", peer_id, got.error().text());
        // The peer has no record any more: say so, or its layers would stay as ghosts.
        send_status(*rtc, rtc_status::PeerRemoved{peer_id});
        co_return;
    }
    (*got)->ice_restarts = n + 1;
    if (auto r = co_await make_offer(rtc, peer_id, *got); !r)
        log::warn(kTarget, "再接続 offer 失敗 peer_id={} e={}", peer_id, r.error().text());
}

}  // namespace

void schedule_reconnect(const RtcPtr& rtc, const std::string& peer_id) { spawn(rtc, reconnect_task(rtc, peer_id)); }

// ---- peer-left hold ----

namespace {

// A peer held after peer-left whose process has gone sends nothing at all, though its channel
// still counts as open until the transport gives up (half a minute or more): a peer that is
// only off the signalling keeps reporting over its media path.
Task<> watch_held_peer(RtcPtr rtc, std::string peer_id, std::weak_ptr<PeerConnection> weak) {
    constexpr auto kSilent = 5s;
    asio::steady_timer timer(rtc->ex);
    // Empty at first, so the first look always records a value and starts the clock from there.
    std::optional<uint64_t> heard;
    auto since = Clock::now();
    for (;;) {
        timer.expires_after(500ms);
        boost::system::error_code ec;
        // A cancelled wait arrives as an error code instead of an exception, so the task can end
        // quietly.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // Locked for each look only: the watch must not keep alive the connection whose end it
        // waits for. It also ends when the hold is released.
        auto pc = weak.lock();
        if (ec || !pc || rtc->shut_down || !is_peer_left_held(*rtc, peer_id)) co_return;
        const auto now_heard = pc->rtcp_received();
        // Without a counter, silence cannot be told from a missing figure, so the watch gives up
        // and leaves the decision to the channel and the connection state.
        if (!now_heard) co_return;
        if (!heard || *now_heard != *heard) {
            heard = now_heard;
            since = Clock::now();
            continue;
        }
        // Counted from the look that last saw a change. With a look every 500 ms, the peer is
        // closed about five seconds after that look, or up to half a second later.
        if (Clock::now() - since < kSilent) continue;
        log::info(kTarget, "peer-left-hold 中に相手から {} 秒何も届かない → 退出確定・クローズ peer_id={}",
                  std::chrono::duration_cast<std::chrono::seconds>(kSilent).count(), peer_id);
        spawn_close_peer_connection(pc);
        co_return;
    }
}

}  // namespace

// True means that the peer is gone and its connection closed, false that it is kept because peer
// and connection are still alive.
Task<bool> on_peer_left(RtcPtr rtc, std::string peer_id) {
    auto entry = get_peer_connection(*rtc, peer_id);
    if (!entry) {
        drop_waiting_signals(*rtc, peer_id);
        co_return true;
    }
    // Evaluated afresh at each call, since the stack can change these states at any time.
    auto live = [&] {
        return entry->pc->connection_state() == ConnState::Connected && entry->signal_dc &&
               entry->signal_dc->ready_state() == DcState::Open;
    };
    if (live()) {
        rtc->peer_left_hold.lock()->insert(peer_id);
        // Looked at again after the insertion: if the channel closed just before it, its handler
        // found no hold and did nothing. Without this second look the peer could stay held with
        // nobody to close it.
        if (live()) {
            log::info(kTarget, "peer-left received but DC is open → hold (peer-left-hold) peer_id={}", peer_id);
            spawn(rtc, watch_held_peer(rtc, peer_id, entry->pc));
            co_return false;
        }
    }
    erase_hold_and_ssrc(*rtc, peer_id);
    // What it still had waiting would only build a connection to someone gone.
    drop_waiting_signals(*rtc, peer_id);
    auto taken = get_peer_connection(*rtc, peer_id);
    if (taken) {
        // Erased before the wait, so the Closed event finds no entry and sends no PeerRemoved; the
        // caller learns of the departure from the return value.
        rtc->peers.erase(peer_id);
        co_await close_and_wait(rtc->ex, taken->pc);
        log::info(kTarget, "peer-left: connection closed (no active DC) peer_id={}", peer_id);
    }
    co_return true;
}

bool is_peer_left_held(RtcInner& rtc, const std::string& peer_id) { return rtc.peer_left_hold.lock()->contains(peer_id); }

void release_peer_left_hold(RtcInner& rtc, const std::string& peer_id) {
    // The number erased tells whether there was a hold, so nothing is logged for a peer that was
    // not held. watch_held_peer notices the release at its next look and ends.
    if (rtc.peer_left_hold.lock()->erase(peer_id) > 0)
        log::info(kTarget, "peer-left-hold 解除（WS に戻った） peer_id={}", peer_id);
}

// ---- video ----

void write_sample(RtcInner& rtc, const Bytes& au, std::chrono::nanoseconds duration) {
    // The connections are collected under the lock and written to after it is released, so a slow
    // write does not hold up create_peer_connection. The shared pointers keep them alive during
    // the writes.
    std::vector<std::shared_ptr<PeerConnection>> sinks;
    {
        std::lock_guard l(rtc.video_mutex);
        std::erase_if(rtc.video_sinks, [](const auto& w) { return w.expired(); });
        for (const auto& w : rtc.video_sinks)
            if (auto pc = w.lock()) sinks.push_back(std::move(pc));
    }
    size_t written = 0;
    std::string last_error = "no bound peers";
    for (const auto& pc : sinks) {
        // A failure on one connection does not stop the others. It is logged only when no
        // connection took the frame, and then only the last error appears.
        if (auto r = pc->write_sample(au, static_cast<uint64_t>(duration.count()))) ++written;
        else last_error = r.error();
    }
    if (written == 0) log::debug(kTarget, "write_sample failed (no bound peers yet?) e={}", last_error);
}

bool request_keyframe(RtcInner& rtc, const std::string& peer_id) {
    {
        // The SSRC is recorded when a video track arrives, so its absence means that there is no
        // picture to ask for. The block ends the lock before the connection is called.
        auto ssrcs = rtc.remote_ssrcs.lock();
        if (!ssrcs->contains(peer_id)) return false;
    }
    auto entry = get_peer_connection(rtc, peer_id);
    if (!entry) return false;
    if (auto r = entry->pc->send_pli(); !r) {
        log::warn(kTarget, "request_keyframe: PLI 送信失敗 peer_id={} error={}", peer_id, r.error());
        return false;
    }
    return true;
}

Task<> keyframe_request_task(RtcPtr rtc, Receiver<std::string> queue) {
    // An empty result ends the loop. While it runs, the task holds the transport strongly.
    while (auto id = co_await base::async_recv<std::string>(queue)) {
        if (!request_keyframe(*rtc, *id))
            log::debug("mirun_app::net::session", "キーフレーム要求を送れず（SSRC 未学習/ピア不在） peer_id={}", *id);
    }
}

namespace {

// Asks again while the first keyframe has not come: every IDR asked for after it is one more
// full picture on every connection of the sender.
Task<> initial_pli_kick(RtcPtr rtc, std::weak_ptr<ConnCtx> weak_ctx) {
    // The delays follow one another, so the requests go out at 0, 500 and 2000 ms after the track
    // arrived.
    for (auto delay : {0ms, 500ms, 1500ms}) {
        if (delay > 0ms) co_await sleep_for(rtc->ex, delay);
        // Locked again after each sleep, so a waiting kick does not hold on to a connection that
        // has closed.
        auto ctx = weak_ctx.lock();
        auto pc = ctx ? ctx->pc.lock() : nullptr;
        if (!pc) co_return;
        // Enough once a frame has come and the receiver is not waiting for a keyframe; until both
        // hold, the next request still goes out.
        if (ctx->video && ctx->video->state().frames > 0 && !ctx->video->state().awaiting_keyframe) co_return;
        if (auto r = pc->send_pli(); !r) {
            log::warn(kTarget, "failed to send PLI peer_id={} error={}", ctx->peer_id, r.error());
            co_return;
        }
    }
}

// Sets the timer to the receiver's next deadline, or stops it when there is none. Needs ctx->video
// and ctx->expiry, so callers check `video` first.
void arm_expiry(const RtcPtr& rtc, const std::shared_ptr<ConnCtx>& ctx) {
    auto deadline = ctx->video->deadline();
    if (!deadline) {
        ctx->expiry->cancel();
        return;
    }
    // Moving the expiry cancels a wait still pending; its handler gets an error code and returns
    // at once, leaving the new wait in charge.
    ctx->expiry->expires_at(*deadline);
    // Weak, because the context owns the timer and the timer holds this handler: a strong pointer
    // would tie them together for as long as a wait is pending.
    std::weak_ptr<ConnCtx> weak = ctx;
    std::weak_ptr<RtcInner> wr = rtc;
    ctx->expiry->async_wait([weak, wr](boost::system::error_code ec) {
        if (ec) return;
        auto c = weak.lock();
        auto r = wr.lock();
        if (!c || !r || !c->video) return;
        c->video->expire(Clock::now());
        // Handling one deadline may leave another, so the timer arms itself again until the
        // receiver reports none.
        arm_expiry(r, c);
    });
}

void on_track(const RtcPtr& rtc, const std::shared_ptr<ConnCtx>& ctx, RemoteTrack track) {
    log::info(kTarget, "incoming track peer_id={} kind={}", ctx->peer_id,
              track.kind == RemoteTrack::Kind::Video ? "video" : "audio");
    if (track.kind == RemoteTrack::Kind::Video) {
        (*rtc->remote_ssrcs.lock())[ctx->peer_id] = track.ssrc;
        // The kick gets the context weakly, by conversion, so asking for a first keyframe does not
        // prolong the connection.
        spawn(rtc, initial_pli_kick(rtc, ctx));
        // The receiver that will hold this callback belongs to the context, which the connection's
        // handlers own. A strong pointer would keep the connection alive through itself.
        std::weak_ptr<PeerConnection> weak = ctx->pc;
        PliSender pli{ctx->peer_id, std::nullopt,
                      [weak]() -> std::optional<std::string> {
                          auto pc = weak.lock();
                          if (!pc) return "connection gone";
                          auto r = pc->send_pli();
                          // The result is turned round for PliSender: no value means sent, a text
                          // says why not.
                          return r ? std::nullopt : std::optional<std::string>(r.error());
                      },
                      track.ssrc};
        // A further video track replaces the receiver and its timer, so its reception starts from
        // a clean state.
        ctx->video = std::make_unique<VideoReceiver>(ctx->peer_id, std::move(pli), rtc->remote_video_tx, Clock::now());
        ctx->expiry = std::make_unique<asio::steady_timer>(rtc->ex);
    } else {
        ctx->audio.emplace(ctx->peer_id, Clock::now());
    }
}

void on_rtp(const RtcPtr& rtc, const std::shared_ptr<ConnCtx>& ctx, RemoteTrack::Kind kind, RtpPacket p) {
    if (kind == RemoteTrack::Kind::Video) {
        // Packets that arrive before their track has been announced are dropped, as there is no
        // receiver to take them.
        if (!ctx->video) return;
        ctx->video->on_packet(std::move(p), Clock::now());
        arm_expiry(rtc, ctx);
        return;
    }
    // The size of the payload is charged to the limiter before the packet moves on, so a peer that
    // sends too much audio is cut off here and does not fill the queue.
    if (!ctx->audio || !ctx->audio->admit(p.payload.size(), Clock::now())) return;
    rtc->remote_audio_tx.send(RemoteAudioPacket{ctx->peer_id, std::move(p.payload), p.timestamp});
}

// One encode serves every peer: the slowest path sets its rate.
void publish_path_rate(RtcInner& rtc) {
    // 0 stands for "no path known", both as the start value of the search and as the rate
    // published when the last connection has gone.
    uint64_t least = 0;
    for (const auto& [conn, rate] : rtc.path_rates) least = least == 0 ? rate : std::min(least, rate);
    const uint64_t was = rtc.published_path_rate;
    // Published only on a change of more than 3 %, or when paths appear or vanish. From 1,000,000,
    // a rise to 1,030,000 stays quiet and a fall to 970,000 is sent. The comparison is with the
    // last published rate, so small steps add up until they count.
    const bool moved = (least == 0) != (was == 0) || std::max(least, was) > std::min(least, was) * 103 / 100;
    if (!moved) return;
    rtc.published_path_rate = least;
    rtc.path_bitrate_tx.send(least);
}

// The connection's video counters are read four times a second, so that a path that narrows is
// seen within a quarter of a second.
constexpr auto kInterval = 250ms;

// Turns two successive readings into a PathSample, lets the connection's controller set a rate
// from it, and applies that rate to resends and to the shared minimum. The order matters: silence
// is judged first, then the differences are taken, and the reading is stored last.
void on_video_stats(RtcInner& rtc, ConnCtx& ctx, PeerConnection& pc, const VideoLinkStats& now_stats,
                    Clock::time_point now, bool log_line) {
    PathSample sample;
    // The loss figure stays until the next receiver report: only a new report is news.
    const bool fresh = now_stats.reports_received > (ctx.last_stats ? ctx.last_stats->reports_received : 0);
    if (fresh) sample.fraction_lost = now_stats.remote_fraction_lost;
    // A path that went silent (no RTCP at all for a while: no reports, no NACKs) was down, not
    // too narrow: what is resent once it is back is the gap, and no measure of what it carries;
    // nor is a silent path clear.
    constexpr auto kSilence = 1500ms;
    constexpr auto kBackFor = 2s;
    const bool heard = now_stats.rtcp_received > (ctx.last_stats ? ctx.last_stats->rtcp_received : 0);
    // Worked out before last_heard_at is moved, so the look at which RTCP returns still counts as
    // silent and can start the back_until period.
    const bool silent = ctx.last_heard_at && now - *ctx.last_heard_at > kSilence;
    if (heard) {
        if (silent) ctx.back_until = now + kBackFor;
        ctx.last_heard_at = now;
    } else if (!ctx.last_heard_at) {
        // With nothing heard yet, the clock starts at the first look, so a path that never speaks
        // also counts as silent after 1.5 s.
        ctx.last_heard_at = now;
    }
    // If RTCP returns at 10 s after a silence, loss is not judged until 12 s; the sent rate and
    // the REMB figure are still used.
    const bool judged = !silent && (!ctx.back_until || now >= *ctx.back_until);
    if (!judged) sample.fraction_lost.reset();
    // Gives 0 when a counter has gone down: from 8 to 5 it yields 5 - 5, where a plain subtraction
    // would wrap to a huge number.
    auto delta = [](uint64_t now_v, uint64_t then) { return now_v - std::min(now_v, then); };
    // The first reading has nothing to be compared with and adds no step. Later ones always add a
    // step dated `now`, so the trimming loop below stops at it and never empties the deque.
    if (const auto& last = ctx.last_stats) {
        const double secs = std::chrono::duration<double>(now - ctx.last_stats_at).count();
        ctx.sent_steps.push_back({now, secs, delta(now_stats.bytes_sent, last->bytes_sent),
                                  delta(now_stats.media_packets_sent, last->media_packets_sent),
                                  delta(now_stats.rtx_sent, last->rtx_sent)});
        while (now - ctx.sent_steps.front().at > 2s) ctx.sent_steps.pop_front();
    }
    // The last second's steps and the second before; the newest step and the one before it. For
    // a second after any path's rate fell, what is resent answers losses of the faster rate: those
    // steps count only for what was sent.
    constexpr auto kResendsOfTheRateBefore = 1s;
    // Without any fall so far this is the clock's epoch, which lies before every step, so none
    // counts as stale.
    const auto stale_until = rtc.path_rate_fell_at ? *rtc.path_rate_fell_at + kResendsOfTheRateBefore
                                                   : Clock::time_point{};
    ConnCtx::SentStep second{}, second_before{}, step{}, step_before{};
    for (auto it = ctx.sent_steps.rbegin(); it != ctx.sent_steps.rend(); ++it) {
        const bool last_second = now - it->at < 1s;
        // Bytes count even for a stale step, because the rate sent is true whatever the resends
        // mean. Seconds are summed with them, so a late look does not inflate the rate.
        if (last_second) second.secs += it->secs, second.bytes += it->bytes;
        if (it->at < stale_until) continue;
        // The second before is kept apart because resends follow the packets they repair and may
        // answer media sent a little earlier; resent_share gets both.
        auto& into = last_second ? second : second_before;
        into.media += it->media, into.resent += it->resent;
    }
    // Left at zeros when the newest step is stale, so its resends do not count as present loss.
    if (!ctx.sent_steps.empty() && ctx.sent_steps.back().at >= stale_until) step = ctx.sent_steps.back();
    if (ctx.sent_steps.size() > 1 && ctx.sent_steps[ctx.sent_steps.size() - 2].at >= stale_until)
        step_before = ctx.sent_steps[ctx.sent_steps.size() - 2];
    // Divided by the time actually covered: 125,000 bytes in 1.0 s give 1,000,000 bit/s, and the
    // same bytes in 1.25 s give 800,000.
    if (second.secs > 0) sample.sent_bps = static_cast<uint64_t>(double(second.bytes) * 8 / second.secs);
    if (judged) {
        // What the peer had resent of what went out: its reports count a repaired packet as
        // received, and come seconds apart, while this is known at every look.
        // The second's figure is judged once a second: judged at every look, a line's own loss
        // would pass the mark by chance four times as often.
        if (!ctx.window_judged_at || now - *ctx.window_judged_at >= 1s - kInterval / 2) {
            ctx.window_judged_at = now;
            if (const auto share = resent_share(second.resent, second.media, second_before.media))
                sample.fraction_lost = std::max(sample.fraction_lost.value_or(0.0), *share);
        }
        sample.fraction_lost_now = resent_share(step.resent, step.media, step_before.media);
    }
    sample.remb_bps = now_stats.remb_bps;
    // The last fall on any connection, as it stood before this update. One encode serves all
    // paths, so a fall caused by one changes what the others carry.
    sample.shared_fall_at = rtc.path_rate_fell_at;
    const uint64_t rate_before = ctx.rate.rate_bps();
    const uint64_t rate = ctx.rate.update(sample, now);
    // Shared through the transport: for the next second every connection, this one included,
    // leaves its resends out of the judgement.
    if (rate < rate_before) rtc.path_rate_fell_at = now;
    pc.set_retransmission_wait(retransmission_wait(now_stats.round_trip_ms));
    // Resends repair a few losses; past that they only fill the path that lost them.
    constexpr uint64_t kResendShare = 4;
    const auto round_trip = std::chrono::milliseconds(std::lround(now_stats.round_trip_ms.value_or(80.0)));
    // A quarter of the path's rate may go to resends: at 2,000,000 bit/s that is 500,000. Until a
    // round trip has been measured, 80 ms is assumed.
    pc.set_resend_limits(rate / kResendShare, round_trip);
    // Keyed by the context and not by the peer, since an old and a new connection of one peer can
    // exist side by side. The address cannot be reused early: video_stats_task holds the context
    // until it has erased this key.
    rtc.path_rates[&ctx] = rate;
    publish_path_rate(rtc);
    if (log_line)
        log::info(kTarget,
                  "video stats peer_id={} sent_kbps={} target_kbps={} rtx_sent={} nack_recv={} pli_recv={} "
                  "remote_loss={:.3f} rtt_ms={} recv_packets={} recv_lost={} rtx_recv={} nack_sent={} pli_sent={} "
                  "path_loss={:.3f} remb_kbps={}",
                  ctx.peer_id, sample.sent_bps / 1000, rate / 1000, now_stats.rtx_sent, now_stats.nack_received,
                  now_stats.pli_received, now_stats.remote_fraction_lost.value_or(0.0),
                  static_cast<int64_t>(now_stats.round_trip_ms.value_or(0.0)), now_stats.packets_received,
                  now_stats.packets_lost, now_stats.rtx_received, now_stats.nack_sent, now_stats.pli_sent,
                  sample.fraction_lost.value_or(0.0), now_stats.remb_bps.value_or(0) / 1000);
    // Stored last, as everything above compares against the reading before it.
    ctx.last_stats = now_stats;
    ctx.last_stats_at = now;
}

// Reads the connection's video counters while it lives; the transport is not held between reads.
Task<> video_stats_task(std::weak_ptr<RtcInner> weak, asio::any_io_executor ex, std::shared_ptr<ConnCtx> ctx) {
    // At four looks a second, every eighth one logs, so a line comes about every two seconds.
    constexpr uint64_t kLogEvery = 8;
    asio::steady_timer timer(ex);
    for (uint64_t tick = 1;; ++tick) {
        timer.expires_after(kInterval);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto pc = ctx->pc.lock();
        if (!pc || pc->connection_state() == ConnState::Closed) break;
        // The pointer lasts only for this statement, so the transport can be destroyed while the
        // task waits below.
        if (auto rtc = weak.lock(); !rtc || rtc->shut_down) break;
        // Looks before or between connected states are skipped without a reading. The next
        // difference then spans a longer time, which on_video_stats measures rather than assumes.
        if (pc->connection_state() != ConnState::Connected) continue;
        auto reading = await_done<VideoLinkStats>([pc](Done<VideoLinkStats> d) { pc->video_stats(std::move(d)); });
        auto stats = co_await std::move(reading);
        // Looked up again, because the transport may have gone or been shut down while the
        // counters were being read.
        auto rtc = weak.lock();
        if (!rtc || rtc->shut_down) break;
        if (stats) on_video_stats(*rtc, *ctx, *pc, *stats, Clock::now(), tick % kLogEvery == 0);
    }
    // However the loop ended, the path leaves the table and the minimum is worked out anew.
    // Otherwise a slow connection that has closed would hold down the rate of all the others.
    if (auto rtc = weak.lock(); rtc && rtc->path_rates.erase(ctx.get()) > 0) publish_path_rate(*rtc);
}

}  // namespace

}  // namespace mirun::rtc::impl

namespace mirun::rtc {

// Leaves the optional senders unset: status, application messages and file events go nowhere until
// the with_ functions below add them.
RtcConfig make_rtc_config(std::string self_id) {
    RtcConfig c;
    c.self_id = std::move(self_id);
    c.stun_urls = {fmt::format("stun:{}:3478", MIRUN_STUN_HOST)};
    return c;
}
// Like its siblings, it takes the configuration by value and returns it, so the calls can be
// nested or chained before build_rtc_api.
RtcConfig with_status_tx(RtcConfig c, Sender<RtcStatus> tx) {
    c.status_tx = std::move(tx);
    return c;
}
RtcConfig with_app_message_tx(RtcConfig c, Sender<AppMessage> tx) {
    c.app_message_tx = std::move(tx);
    return c;
}
RtcConfig with_file_event_tx(RtcConfig c, Sender<FileEvent> tx) {
    c.file_event_tx = std::move(tx);
    return c;
}
RtcConfig with_ice_servers(RtcConfig c, std::vector<IceServerEntry> servers) {
    c.ice_servers = std::move(servers);
    return c;
}

// Makes the shared record and its channels. The sending ends stay in the record for the functions
// above, and the receiving ends go to the caller together with the handle.
std::expected<std::pair<Rtc, RtcReceivers>, RtcError> build_rtc_api(RtcConfig config, Sender<SignalOut> signal_tx,
                                                                    boost::asio::any_io_executor executor) {
    auto r = std::make_shared<impl::RtcInner>();
    r->ex = std::move(executor);
    r->config = std::move(config);
    r->signal_tx = std::move(signal_tx);
    auto [ktx, krx] = base::make_channel<std::string>();
    auto [ftx, frx] = base::make_channel<std::string>();
    auto [vtx, vrx] = base::make_channel<RemoteAccessUnit>();
    auto [atx, arx] = base::make_channel<RemoteAudioPacket>();
    auto [rtx, rrx] = base::make_channel<uint64_t>();
    r->keyframe_request_tx = std::move(ktx);
    r->first_keyframe_tx = std::move(ftx);
    r->remote_video_tx = std::move(vtx);
    r->remote_audio_tx = std::move(atx);
    r->path_bitrate_tx = std::move(rtx);
    // The receivers are given by position. The first two carry the same type, so swapping keyframe
    // requests and first keyframe needs would still compile.
    return std::pair<Rtc, RtcReceivers>{
        impl::Access::handle(r),
        RtcReceivers{std::move(krx), std::move(frx), std::move(vrx), std::move(arx), std::move(rrx)}};
}

std::vector<std::string> Rtc::peer_ids() const { return impl::peer_ids(*inner_); }
bool Rtc::has_peer(const std::string& peer_id) const { return impl::get_peer_connection(*inner_, peer_id) != nullptr; }
// Read when a connection is created, so existing connections keep the servers they began with. The
// method is const because it changes the shared record and not the handle.
void Rtc::set_ice_servers(std::vector<IceServerEntry> servers) const { inner_->config.ice_servers = std::move(servers); }

// Each operation hands the shared record to the task, so a task outlives the handle it came from.
Task<std::expected<void, RtcError>> Rtc::connect_to(std::string peer_id) const {
    return impl::connect_to(inner_, std::move(peer_id));
}
// Completes only when the offer has had its turn, with the result of answering it;
// queue_remote_offer is the form that does not wait.
Task<std::expected<void, RtcError>> Rtc::handle_remote_offer(std::string from, std::string sdp) const {
    return impl::handle_remote_offer(inner_, std::move(from), std::move(sdp));
}
Task<std::expected<void, RtcError>> Rtc::handle_remote_answer(std::string from, std::string sdp) const {
    return impl::handle_remote_answer(inner_, std::move(from), std::move(sdp));
}
Task<std::expected<void, RtcError>> Rtc::handle_remote_candidate(std::string from, nlohmann::json candidate) const {
    return impl::handle_remote_candidate(inner_, std::move(from), std::move(candidate));
}
// Returns as soon as the offer is queued. A later failure is only logged, so the caller hears
// nothing of it.
void Rtc::queue_remote_offer(const std::string& from, std::string sdp) const {
    impl::queue_remote_description(inner_, from, true, std::move(sdp));
}
void Rtc::queue_remote_answer(const std::string& from, std::string sdp) const {
    impl::queue_remote_description(inner_, from, false, std::move(sdp));
}
void Rtc::queue_remote_candidate(const std::string& from, const nlohmann::json& candidate) const {
    impl::queue_remote_candidate(inner_, from, candidate);
}
Task<std::expected<void, RtcError>> Rtc::make_ice_restart_offer(std::string peer_id) const {
    return impl::make_ice_restart_offer(inner_, std::move(peer_id));
}
void Rtc::schedule_reconnect(const std::string& peer_id) const { impl::schedule_reconnect(inner_, peer_id); }
// The result says whether the peer is gone; on false its connection lives on, and the caller
// should go on treating it as present.
Task<bool> Rtc::on_peer_left(std::string peer_id) const { return impl::on_peer_left(inner_, std::move(peer_id)); }
void Rtc::release_peer_left_hold(const std::string& peer_id) const { impl::release_peer_left_hold(*inner_, peer_id); }
Task<> Rtc::close_peer(std::string peer_id) const { return impl::close_peer(inner_, std::move(peer_id)); }
// Final for this transport: the flag it sets is not cleared again here, and later attempts to
// create a connection fail.
Task<> Rtc::close_all() const { return impl::close_all(inner_); }
bool Rtc::send_signal_json(const std::string& peer_id, const nlohmann::json& payload) const {
    return impl::send_signal_json(*inner_, peer_id, payload);
}
bool Rtc::send_file_text(const std::string& peer_id, const std::string& text) const {
    return impl::send_file_text(*inner_, peer_id, text);
}
bool Rtc::file_channel_open(const std::string& peer_id) const { return impl::file_channel_open(*inner_, peer_id); }
uint64_t Rtc::file_buffered_amount(const std::string& peer_id) const {
    return impl::file_buffered_amount(*inner_, peer_id);
}
bool Rtc::send_file_chunk(const std::string& peer_id, std::span<const uint8_t> data) const {
    return impl::send_file_chunk(*inner_, peer_id, data);
}
void Rtc::write_sample(const Bytes& access_unit, std::chrono::nanoseconds duration) const {
    impl::write_sample(*inner_, access_unit, duration);
}
Task<> Rtc::keyframe_request_task(Receiver<std::string> recv_keyframe_queue) const {
    return impl::keyframe_request_task(inner_, std::move(recv_keyframe_queue));
}

}  // namespace mirun::rtc
