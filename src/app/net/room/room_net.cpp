/*
 * Joins the lobby and its sessions to the WebRTC transport and the signalling client by filling
 * port structs with lambdas. Those lambdas share one NetStack: prepare gives it its executor and
 * transport and starts the forwarding tasks, so it has to succeed before the ports that use them
 * run. Each session then gets its own ports, memo and extras over the same stack. Server events
 * travel from the client through pump_events into a channel, and the session's dispatch port hands
 * them to handle_server_message, whose own ports act on the transport, the layout and the room
 * state.
 */
#include "app/room_items/room_items.hpp"
#include "app/net/room/room_net.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/compose/alpha_pack.hpp"
#include "app/diag/anomaly.hpp"
#include "app/layers/layer.hpp"
#include "app/layout/compose_lock.hpp"
#include "app/layout/display_size.hpp"
#include "app/layout/host_controls.hpp"
#include "app/layout/announce.hpp"
#include "app/layout/layout_memory.hpp"
#include "app/layout/layout_memory_keeper.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/restore.hpp"
#include "app/layout/snapshot.hpp"
#include "app/net/media/local_send.hpp"
#include "app/net/media/room_media.hpp"
#include "app/net/media/vad.hpp"
#include "app/net/room/dispatch.hpp"
#include "app/net/room/rebuild_wait.hpp"
#include "app/net/room/room_send.hpp"
#include "app/net/room/session_tasks.hpp"
#include "app/room_bg/selection/room_bg.hpp"
#include "app/room_bg/video_xfer.hpp"
#include "app/net/session/clock_asio.hpp"
#include "app/net/session/lobby.hpp"
#include "app/state/state.hpp"
#include "app/store/install_id.hpp"
#include "base/channel_asio.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"
#include "signal/icestats.hpp"
#include "signal/turn.hpp"
#include "signal/url.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::session";
using VoidResult = std::expected<void, std::string>;

// What the first join builds and every later session reuses.
struct NetStack {
    // Empty until prepare stores the lobby's executor; every task spawned through the stack needs
    // it.
    asio::any_io_executor ex;
    rtc::Rtc rtc;
    // Set by prepare and reset by finish. Resetting it closes the channel that the receive task
    // reads, which is how that task is brought to its end.
    std::optional<base::Channel<std::string>::Sender> peer_left_tx;
    // Closed when the receive task has ended.
    std::optional<base::Channel<std::monostate>::Receiver> receive_done;
    // The slot itself is shared with the keyframe forwarding tasks, which start before any source
    // is chosen. Each new source puts a new sender into it, so those tasks need no restart.
    IdrSlot idr_slot = std::make_shared<base::Locked<std::optional<IdrSender>>>();
    // Stands until prepare copies the session's value, which is read there once for all later
    // sources.
    uint32_t publish_fps = 30;
    // The running session's display-size memory, for the peers the transport removes.
    base::Locked<std::shared_ptr<layout::DispsizeMemory>> dispsize;
    // Peers the transport dropped while the room still has them, until their connection is rebuilt.
    std::shared_ptr<RebuildWait> rebuild_wait = std::make_shared<RebuildWait>();
};

// Captures the stack and not the sender, so the optional is looked at on each call. After finish
// has reset it a late removal is dropped, and no copy held in a callback keeps the channel open.
PeerLeftFn peer_left_fn(const std::shared_ptr<NetStack>& stack) {
    return [stack](const std::string& id) {
        if (stack->peer_left_tx) stack->peer_left_tx->send(id);
    };
}

// Copies the shared pointer under the lock, so the client stays alive for the caller after the
// lock is released. The result is null while no client is set, and callers have to check for that.
std::shared_ptr<signal::SignalClient> current_client(SharedState& st) { return *st.session.signal.lock(); }

// The signalling client and the transport each have their own entry type with the same three
// fields, copied one by one in the order the transport's type declares them.
std::vector<rtc::IceServerEntry> to_rtc_servers(const std::vector<signal::IceServerEntry>& in) {
    std::vector<rtc::IceServerEntry> out;
    out.reserve(in.size());
    for (const auto& s : in) out.push_back({s.urls, s.username, s.credential});
    return out;
}

VoidResult from_rtc(const std::expected<void, rtc::RtcError>& r) {
    if (r) return {};
    return std::unexpected(r.error().text());
}

// Keeps three cases apart with an optional inside an optional: an absent field empties the outer
// one, null fills the outer one with an empty inner one, and a time fills both. An at_ms of 5000
// comes out as 5000 two levels down.
KickUntil kick_until(const signal::KickUntil& u) {
    switch (u.state) {
        case signal::KickUntil::State::absent: return std::nullopt;
        // The typed empty value matters: std::nullopt would empty the outer optional and make null
        // look like an absent field.
        case signal::KickUntil::State::null: return std::optional<int64_t>{};
        case signal::KickUntil::State::at: return std::optional<int64_t>{u.at_ms};
    }
    // Reached only by a state outside the three enumerators, which then counts as absent.
    return std::nullopt;
}

// The client's events as the session tells them apart; ends when either side is gone.
asio::awaitable<void> pump_events(signal::EventReceiver events, base::Channel<SessionEvent>::Sender tx) {
    // An empty result means the client's side of the channel has closed, and the loop ends with
    // it.
    while (auto ev = co_await base::async_recv<signal::SignalEvent>(events)) {
        SessionEvent se;
        // Points into ev, so whatever is read through it, or through the pointers taken below, has
        // to be read before ev is moved away.
        const auto* server = ev->server();
        if (const auto* c = ev->closed()) {
            se.kind = SessionEvent::Kind::Closed;
            se.replaced = c->replaced;
            se.user_id_in_use = c->user_id_in_use;
        } else if (const auto* k = server ? std::get_if<signal::msg::Kicked>(server) : nullptr) {
            se.kind = SessionEvent::Kind::Kicked;
            se.until = kick_until(k->until);
        } else {
            // Both checks look through server and therefore come before the move. Unlike Closed
            // and Kicked, these two kinds still carry the whole event as payload, so dispatch can
            // handle it like any other message.
            if (server && std::holds_alternative<signal::msg::RoomLocked>(*server)) se.kind = SessionEvent::Kind::RoomLocked;
            if (server && std::holds_alternative<signal::msg::RoomFull>(*server)) se.kind = SessionEvent::Kind::RoomFull;
            se.payload = std::make_shared<signal::SignalEvent>(std::move(*ev));
        }
        // A failed send means the session has dropped its receiver. Returning also destroys the
        // client's event receiver, which this coroutine owns.
        if (!tx.send(std::move(se))) co_return;
    }
}

constexpr auto kSnapshotAfterJoin = std::chrono::milliseconds(200);
constexpr auto kSnapshotAfterRejoin = std::chrono::milliseconds(300);

// The host's layout snapshot to one peer, once its connection had a moment to come up; the
// background choice follows it after a join.
asio::awaitable<void> snapshot_later(std::shared_ptr<SharedState> state, std::string peer, base::Clock::duration delay,
                                     bool with_room_bg) {
    // The coroutine outlives the call that spawned it, which is why state and peer are taken by
    // value.
    co_await sleep_for(delay);
    layout::send_snapshot(*state, peer);
    if (with_room_bg) layout::send_room_bg_select(*state, peer);
}

// Looks up the client, the title and the packing wish at the time of the call, so a card sent
// again after a reconnection goes over the new client with the current values. Without a client it
// reports the same error as a closed connection.
std::expected<void, std::string> send_own_namecard(SharedState& st, const std::string& name, const NatSize& nat) {
    auto client = current_client(st);
    if (!client) return std::unexpected(signal::SignalError::send_closed().to_string());
    // The title chosen on the entry screen goes with the name: peers draw it on their cards.
    const auto entry = *st.capture.entry_identity.lock();
    signal::Profile profile{name, entry ? entry->title : std::string(), "#7FFFD4", local_source_type(st, nat)};
    auto r = client->send_namecard(profile, nat, alpha_pack_wanted(st));
    if (!r) return std::unexpected(r.error().to_string());
    return {};
}

// What one session keeps beside its ports: the display-size memory, and the stop signal of the
// session's own tasks, which ends when the last copy of the ports goes.
struct SessionExtras {
    // One memory with several holders: the session's send loop writes from it, while
    // forget_peer_extras and the transport's status loop drop peers from it.
    std::shared_ptr<layout::DispsizeMemory> dispsize = std::make_shared<layout::DispsizeMemory>();
    std::shared_ptr<base::Channel<std::monostate>::Sender> stop;
    // Held as long as the session's ports: the tasks that live as long as the session watch it.
    std::shared_ptr<const int> alive = std::make_shared<const int>(0);
};

// Called anew for each dispatched event, so the lambdas hold handles and shared pointers and no
// state of their own. The transport handle is copied here, which requires that prepare has already
// set it.
RoomEventPorts room_event_ports(std::shared_ptr<SharedState> state, std::shared_ptr<NetStack> stack, std::string name,
                                NatSize nat, SessionExtras extras) {
    RoomEventPorts p;
    const rtc::Rtc rtc = stack->rtc;
    // Takes back both marks of a departure for a peer that is here again. Without the first, a
    // later transport drop would remove the peer at once instead of waiting for its connection to
    // be rebuilt.
    p.release_peer_left_hold = [rtc, wait = stack->rebuild_wait](const std::string& id) {
        wait->returned(id);
        rtc.release_peer_left_hold(id);
    };
    // The mark comes before the transport call because that call can suspend: a removal reported
    // meanwhile must already find the peer gone and pass without a wait. The answer is inverted,
    // so a connection the transport closed gives false.
    p.on_peer_left = [rtc, wait = stack->rebuild_wait](const std::string& id) -> asio::awaitable<bool> {
        wait->gone(id);
        const bool closed = co_await rtc.on_peer_left(id);
        co_return !closed;
    };
    // Marks the peer as gone first, for the same reason as on_peer_left: the removal caused by
    // this close must not be held back in the hope of a new connection.
    p.close_peer_forced = [rtc, state, stack](const std::string& id) -> asio::awaitable<void> {
        stack->rebuild_wait->gone(id);
        const PeerLeftFn left = peer_left_fn(stack);
        co_await close_peer_forced(rtc, *state, left, id);
    };
    p.peer_ids = [rtc]() -> asio::awaitable<std::vector<std::string>> { co_return rtc.peer_ids(); };
    p.send_namecard = [state, name, nat] { return send_own_namecard(*state, name, nat); };
    // A newcomer cannot know who is host until the host says so; without this it would hold its
    // own election at the next departure and could claim the role beside the real host.
    p.greet_newcomer = [state, ex = stack->ex](const std::string& id) {
        SharedState& st = *state;
        if (is_host(st)) {
            const std::string me = *st.session.my_user_id.lock();
            nlohmann::ordered_json claim{{"type", "host-claim"}, {"hostId", me}, {"to", id}};
            // The "to" field aims the claim at the newcomer; the others in the room already know
            // their host.
            send_room_text(st, claim.dump());
        }
        // From here on the calls are made whether or not this program is the host.
        layout::send_compose_state_to_peer(st, id);
        // A cap of 60 counts as nothing to tell. Any other value, say 30, is set again so that the
        // newcomer hears of it too.
        if (const uint32_t cap = st.layout.host_fps_cap.load(); cap != 60) layout::set_host_fps_cap(st, cap);
        layout::send_char_badge(st, true);
        layout::send_image_source(st, id);
        layout::send_room_bg_offer(st, id);
        room_items::send_my_room_items(st, id);
        // Spawned on its own so that the 200 ms delay does not hold up the handling of the room's
        // next event.
        spawn_detached(ex, snapshot_later(state, id, kSnapshotAfterJoin, true), "send_snapshot_after_join");
    };
    p.queue_peer_removal = peer_left_fn(stack);
    // Clears what is kept per peer outside the peer list. The display-size memory is the one of
    // the session these ports belong to, captured directly rather than looked up in the stack.
    p.forget_peer_extras = [state, dispsize = extras.dispsize](const std::string& id) {
        dispsize->forget(id);
        remove_alpha_pack_peer(*state, id);
        // The lock is a temporary that ends with this statement, so the calls after it do not run
        // while it is held.
        state->layout.layout_host.lock()->src_rects.erase(id);
        room_items::clear_owner_room_items(*state, id);
        room_bg::forget_peer_room_bg(*state, id);
    };
    p.remember_room_layout = [state] { layout::remember_room_layout(*state); };
    p.restore_room_layout = [state] { layout::restore_room_layout(*state); };
    // Sends much the same as the greeting, but with nullopt in place of a peer id, so nothing is
    // aimed at a single peer. A rejoin skips only the badge step, since the first join has already
    // put the badge on the own layer. The badge is copied out first, so its lock is free again
    // when keep_own_badge runs.
    p.announce_self = [state](bool rejoin) {
        // The badge loaded at start-up is drawn over the own layer from the first join on.
        if (const LocalBadge badge = *state->session.local_badge.lock(); !rejoin && badge.img)
            layout::keep_own_badge(*state, *state->session.my_user_id.lock(), badge, true);
        layout::send_char_badge(*state, true);
        layout::send_image_source(*state, std::nullopt);
        layout::send_room_bg_offer(*state, std::nullopt);
        room_items::send_my_room_items(*state, std::nullopt);
        layout::send_room_bg_select(*state, std::nullopt);
    };
    // Differs from the join's snapshot in its longer delay, 300 ms against 200, and in leaving out
    // the background choice.
    p.resend_snapshot_after_rejoin = [state, ex = stack->ex](const std::string& id) {
        spawn_detached(ex, snapshot_later(state, id, kSnapshotAfterRejoin, false), "resend_snapshot_after_rejoin");
    };
    // Awaits the transport's result and hands on its error as text, unlike the remote offers and
    // answers in dispatch_ports, which are merely queued.
    p.send_offer = [rtc](const std::string& id) -> asio::awaitable<VoidResult> {
        auto r = co_await rtc.connect_to(id);
        co_return from_rtc(r);
    };
    p.has_connection = [rtc](const std::string& id) -> asio::awaitable<bool> { co_return rtc.has_peer(id); };
    return p;
}

// Adds to the room's ports those that serve negotiation, layout and background messages. State and
// stack are copied into room_event_ports and not moved, because the lambdas below still need them.
DispatchPorts dispatch_ports(std::shared_ptr<SharedState> state, std::shared_ptr<NetStack> stack, std::string name,
                             NatSize nat, SessionExtras extras) {
    DispatchPorts d;
    d.room = room_event_ports(state, stack, std::move(name), nat, std::move(extras));
    const rtc::Rtc rtc = stack->rtc;
    // The transport takes each peer's negotiation in its own turn: the room's events never wait for
    // it, whatever one peer's offers cost.
    d.remote_offer = [rtc](const std::string& from, const std::string& sdp) -> asio::awaitable<VoidResult> {
        // Success here means that the offer was queued. An error during the negotiation itself
        // does not come back through this result, and the same holds for answers and candidates.
        rtc.queue_remote_offer(from, sdp);
        co_return VoidResult{};
    };
    d.remote_answer = [rtc](const std::string& from, const std::string& sdp) -> asio::awaitable<VoidResult> {
        rtc.queue_remote_answer(from, sdp);
        co_return VoidResult{};
    };
    d.layout_message = [state](const nlohmann::json& value) { layout::handle_layout_message(*state, value); };
    d.roombgv_req = [state](const std::string& from, const std::string& hash) {
        room_bg::on_roombgv_req(state, from, hash);
    };
    d.remote_candidate = [rtc](const std::string& from, const nlohmann::json& c) -> asio::awaitable<VoidResult> {
        rtc.queue_remote_candidate(from, c);
        co_return VoidResult{};
    };
    return d;
}

// Declared ahead because restart_pipeline needs it; the definition follows the receive side.
asio::awaitable<PipelineResult> choose_room_source(std::shared_ptr<SharedState> state, std::shared_ptr<NetStack> stack);

// Called once for each session. What is built outside the lambdas, such as the config, the memo
// and the extras, lasts for the whole session, while each run of connect makes its own client,
// channel and pump task.
SessionPorts real_session_ports(std::shared_ptr<SharedState> state, std::shared_ptr<NetStack> stack, Runtime rt,
                                const std::string& name, const std::string& room) {
    SessionPorts sp;
    // Marks of the last session must not carry over: a peer noted as gone there would be removed
    // here at its first drop, without the wait for a rebuilt connection.
    stack->rebuild_wait->reset();
    const std::string user_id = *state->session.my_user_id.lock();
    signal::SignalConfig config = signal::make_signal_config(room, user_id);
    config.vid = load_or_create_install_id();
    // The config is captured by value, so every reconnection of this session uses the same room,
    // user id and install id.
    sp.connect = [state, stack, config]() -> asio::awaitable<std::expected<SignalLink, std::string>> {
        auto conn = co_await signal::connect_signaling(config);
        if (!conn) co_return std::unexpected(conn.error().to_string());
        // Shared between the state, where the text and speaking senders look it up, and the link's
        // lambdas, which keep this client alive even after a reconnection has put another one into
        // the state.
        auto client = std::make_shared<signal::SignalClient>(conn->client);
        *state->session.signal.lock() = client;
        auto [tx, rx] = base::make_channel<SessionEvent>();
        spawn_detached(stack->ex, pump_events(std::move(conn->events), std::move(tx)), "signal events");
        SignalLink link;
        link.events = std::make_shared<base::Channel<SessionEvent>::Receiver>(std::move(rx));
        link.send_text = [client](const std::string& text) {
            // With exceptions turned off, malformed text yields a discarded value, so the send
            // answers false instead of throwing into the caller.
            auto j = nlohmann::json::parse(text, nullptr, false);
            return !j.is_discarded() && client->send_json(j).has_value();
        };
        link.close = [client] { client->close(); };
        co_return link;
    };
    // Lives outside dispatch because the ports are rebuilt for each event, while what the handler
    // remembers has to last from one event to the next and across reconnections.
    auto memo = std::make_shared<RoomEventMemo>();
    SessionExtras extras;
    // Replaces the last session's memory, so that peers removed by the transport from now on are
    // forgotten in this one.
    stack->dispsize.set(extras.dispsize);
    auto [stop_tx, stop_rx] = base::make_channel<std::monostate>();
    extras.stop = std::make_shared<base::Channel<std::monostate>::Sender>(std::move(stop_tx));
    // Gets the memory and the stop receiver, but not extras itself: a copy of extras would hold
    // the stop sender, and the loop would keep open the very channel whose closing is its signal
    // to end.
    spawn_detached(stack->ex, layout::send_dispsize_loop(state, stack->rtc, extras.dispsize, std::move(stop_rx)),
                   "send_dispsize_loop");
    spawn_detached(stack->ex, layout::keep_room_layout_memory(state, extras.alive), "keep_room_layout_memory");
    // A coroutine that takes the event, the flag and the size by reference, so the caller has to
    // keep all three alive until it has finished.
    sp.dispatch = [state, stack, memo, name, extras, config, rt](SessionEvent& ev, bool& joined_once,
                                                                 const NatSize& nat) -> asio::awaitable<VoidResult> {
        // The payload's type is erased in SessionEvent; pump_events puts a SignalEvent there,
        // which makes the cast valid. Closed and Kicked come without a payload and count as
        // handled.
        const auto* event = static_cast<const signal::SignalEvent*>(ev.payload.get());
        if (!event) co_return VoidResult{};
        // The service hands its relays to members only: they are asked for once the room has
        // taken this program in, before this join makes any connection.
        if (const auto* m = event->server(); m && std::holds_alternative<signal::msg::RoomJoined>(*m)) {
            const signal::TurnMember member{config.room, config.user_id, config.vid.value_or("")};
            auto fetch = [base = config.base, member] { return signal::fetch_turn_credentials(base, member); };
            // The fetch blocks, so it runs on the blocking pool while this coroutine waits, and
            // the strand stays free for other tasks. The lambda owns copies of everything it reads
            // on the other thread.
            auto turn = co_await run_blocking(rt, std::move(fetch));
            // A failed fetch does not fail the join: it sets an empty list, so the join goes on
            // without relays and entries from an earlier join are not used again.
            stack->rtc.set_ice_servers(turn ? to_rtc_servers(*turn) : std::vector<rtc::IceServerEntry>{});
        }
        // Has to stay a local variable for the whole await below: the port coroutines read their
        // captures out of these lambdas while they are suspended.
        DispatchPorts ports = dispatch_ports(state, stack, name, nat, extras);
        auto r = co_await handle_server_message(*state, *memo, ports, *event, joined_once);
        co_return r;
    };
    // The link is ignored because the current client is taken from the state.
    sp.send_namecard = [state, name](const SignalLink&, const NatSize& nat) { return send_own_namecard(*state, name, nat); };
    sp.transport_peer_ids = [stack]() -> asio::awaitable<std::vector<std::string>> {
        co_return stack->rtc.peer_ids();
    };
    // Does the same as the room's port of that name, for closes that the session itself asks for
    // outside any server event.
    sp.close_peer_forced = [state, stack](const std::string& id) -> asio::awaitable<void> {
        stack->rebuild_wait->gone(id);
        const PeerLeftFn left = peer_left_fn(stack);
        co_await close_peer_forced(stack->rtc, *state, left, id);
    };
    sp.reset_room_extras = [state] { reset_alpha_pack(*state); };
    sp.alpha_pack_mismatch = [state] { return alpha_pack_mismatch(*state); };
    // The new task runs the whole choice of source again, including a new IDR channel in the slot.
    sp.restart_pipeline = [state, stack] { return spawn_pipeline_task(stack->ex, choose_room_source(state, stack)); };
    return sp;
}

// The receive side, with a way to wait for its end.
void start_receive_side(std::shared_ptr<SharedState> state, NetStack& stack, rtc::RtcReceivers& rx,
                        base::Channel<std::string>::Receiver peer_left_rx) {
    // Nothing is sent on this channel. Its closing is the message, and finish waits for it.
    auto [done_tx, done_rx] = base::make_channel<std::monostate>();
    stack.receive_done = std::move(done_rx);
    // The lambda is a temporary that is gone long before the coroutine ends, so it captures
    // nothing; the task and the sender are parameters and live in the coroutine's frame. When that
    // frame goes, the sender goes with it and receive_done closes, even if the task ended by an
    // exception.
    spawn_detached(stack.ex,
                   [](auto task, base::Channel<std::monostate>::Sender done) -> asio::awaitable<void> {
                       co_await std::move(task);
                   }(run_room_receive(stack.rtc, std::move(state), std::move(rx.remote_video), std::move(peer_left_rx)),
                     std::move(done_tx)),
                   "receive");
}

// What to publish, with a new IDR channel in the slot; a deferred send becomes the follow-up
// task whose completion reports the size it finally published.
asio::awaitable<PipelineResult> choose_room_source(std::shared_ptr<SharedState> state, std::shared_ptr<NetStack> stack) {
    // The new sender goes into the slot before the send starts, so a keyframe request that arrives
    // while start_room_send is suspended already reaches the new channel. The sender it replaces
    // is dropped.
    auto [idr_tx, idr_rx] = base::make_channel<std::monostate>();
    *stack->idr_slot->lock() = std::move(idr_tx);
    LocalSendResult sent = co_await start_room_send(stack->rtc, state, stack->publish_fps, std::move(idr_rx));
    PipelineResult result;
    result.size = sent.published;
    if (auto deferred = sent.deferred) {
        // Takes the deferred send as a parameter instead of a capture, because the lambda is gone
        // when this block ends while its coroutine may still be waiting.
        auto wait = [](std::shared_ptr<DeferredSend> d) -> asio::awaitable<PipelineResult> {
            auto size = co_await base::async_recv<PublishedSize>(d->done);
            PipelineResult r;
            // If the channel closes without a size, the result keeps its default one.
            if (size) r.size = *size;
            co_return r;
        };
        // The caller gets the size published so far at once, and the final one through this task.
        result.follow_up = spawn_pipeline_task(stack->ex, wait(std::move(deferred)));
    }
    co_return result;
}

}  // namespace

// Installs the two process-wide senders and builds the ports over one new stack. The senders
// receive the state with each call and capture nothing, so one installation serves any number of
// states.
LobbyPorts default_lobby_ports(std::shared_ptr<SharedState> state, Runtime rt) {
    set_room_text_sender([](SharedState& st, const std::string& text) {
        auto client = current_client(st);
        if (!client) return false;
        auto j = nlohmann::json::parse(text, nullptr, false);
        return !j.is_discarded() && client->send_json(j).has_value();
    });
    set_speaking_sender([](SharedState& st, bool active) -> std::expected<void, std::string> {
        auto client = current_client(st);
        // Without a client this reports success, where the text sender above reports failure:
        // speaking outside a room is no error.
        if (!client) return {};
        if (auto r = client->send_speaking(active); !r) return std::unexpected(r.error().to_string());
        return {};
    });

    auto stack = std::make_shared<NetStack>();
    LobbyPorts p;
    p.prepare = [state, stack, rt](const std::string& user_id) -> asio::awaitable<VoidResult> {
        // Has to come first, since the transport and all the tasks below are given this executor.
        stack->ex = co_await asio::this_coro::executor;
        auto [signal_tx, signal_rx] = base::make_channel<rtc::SignalOut>();
        auto [status_tx, status_rx] = base::make_channel<rtc::RtcStatus>();
        auto [app_tx, app_rx] = base::make_channel<rtc::AppMessage>();
        auto [file_tx, file_rx] = base::make_channel<rtc::FileEvent>();
        // The relays come at each join, once the service counts this program a member.
        auto config = rtc::with_file_event_tx(
            rtc::with_app_message_tx(rtc::with_status_tx(rtc::make_rtc_config(user_id), status_tx), app_tx), file_tx);
        // Every transport operation runs on the lobby's strand, as the transport requires.
        auto built = rtc::build_rtc_api(std::move(config), signal_tx, stack->ex);
        // Returns before any task has been spawned, so a failed build leaves nothing running.
        if (!built) co_return std::unexpected(built.error().text());
        stack->rtc = built->first;
        auto receivers = std::move(built->second);
        room_bg::attach_roombg_video_session(stack->rtc, stack->ex, rt.blocking.get_executor());
        spawn_detached(stack->ex, forward_file_events(std::move(file_rx), state), "forward_file_events");
        spawn_detached(stack->ex, forward_app_messages(std::move(app_rx), state), "forward_app_messages");
        auto [left_tx, left_rx] = base::make_channel<std::string>();
        stack->peer_left_tx = std::move(left_tx);
        start_receive_side(state, *stack, receivers, std::move(left_rx));
        spawn_detached(stack->ex, forward_keyframe_requests(std::move(receivers.keyframe_requests), stack->idr_slot),
                       "forward_keyframe_requests");
        spawn_detached(stack->ex, forward_first_keyframes(std::move(receivers.first_keyframes), stack->idr_slot),
                       "forward_first_keyframes");
        spawn_detached(stack->ex, forward_path_bitrate(std::move(receivers.path_bitrate), state), "forward_path_bitrate");
        // No task here reads this channel, so it is closed rather than left to collect items.
        receivers.remote_audio.close();
        spawn_detached(stack->ex, forward_signal_out(std::move(signal_rx), state, stack->rtc), "forward_signal_out");
        stack->publish_fps = *state->session.publish_fps.lock();
        // Looks the memory up on each call, because this lambda outlives the sessions and each of
        // them brings its own. There is none before the first session.
        auto forget_dispsize = [stack](const std::string& id) {
            if (auto memory = stack->dispsize.snapshot()) memory->forget(id);
        };
        // Status reports pass through two tasks: the first holds back a PeerRemoved while the
        // peer's connection may still be rebuilt, the second acts on what comes through. If the
        // transport has the peer again when the wait is over, the removal never reaches the
        // second.
        auto [held_tx, held_rx] = base::make_channel<rtc::RtcStatus>();
        auto has_peer = [rtc = stack->rtc](const std::string& id) { return rtc.has_peer(id); };
        spawn_detached(stack->ex,
                       hold_back_rebuilt_peers(std::move(status_rx), std::move(held_tx), stack->rebuild_wait,
                                               std::move(has_peer), state),
                       "hold_back_rebuilt_peers");
        spawn_detached(stack->ex,
                       handle_rtc_status_loop(std::move(held_rx), state, peer_left_fn(stack), stack->rtc,
                                              std::move(forget_dispsize)),
                       "handle_rtc_status_loop");
        co_return VoidResult{};
    };
    p.forward_peer_messages = [state, stack](base::Channel<PeerMessage>::Receiver rx) {
        spawn_detached(stack->ex, forward_peer_messages(std::move(rx), state, stack->rtc), "forward_peer_messages");
    };
    // The handle is present only when the send was deferred; the size beside it is then the one
    // known so far.
    p.choose_local_source = [state, stack]() -> asio::awaitable<std::pair<std::optional<PipelineHandle>, NatSize>> {
        PipelineResult r = co_await choose_room_source(state, stack);
        co_return std::pair{std::move(r.follow_up), r.size};
    };
    p.session_ports = [state, stack, rt](const std::string& name, const std::string& room) {
        return real_session_ports(state, stack, rt, name, room);
    };
    // Ends the receive task while the run time still runs: torn down with the run time, its
    // wake-up channel would be poked by the senders dying beside it.
    p.finish = [stack]() -> asio::awaitable<void> {
        // The sender goes before the wait: with it still in place the receive task would not end,
        // and the loop below would wait for good. If prepare never got as far as the receive side,
        // there is nothing to wait for.
        stack->peer_left_tx.reset();
        room_bg::detach_roombg_video_session();
        if (stack->receive_done) {
            for (;;) {
                auto item = co_await base::async_recv<std::monostate>(*stack->receive_done);
                if (!item) break;
            }
        }
    };
    p.start_vad = [state] { start_vad(state); };
    p.flush_ice_stats = [state, stack] {
        // After the user declined uploads the figures are dropped, not sent.
        if (uploads_declined().load()) signal::drain_ice_legs(*state->session.ice_legs.lock());
        else signal::flush_ice_stats(state->session.ice_legs, false);
        // Emptying the slot drops the sender even though the forwarding tasks still hold the slot
        // itself.
        stack->idr_slot->lock()->reset();
    };
    return p;
}

}  // namespace mirun::app::net
