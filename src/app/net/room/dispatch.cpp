/*
 * Routes one signalling event to its handler, as a coroutine. A closed event ends at once, an
 * application message goes to the layout port, and anything else is a server message. Kinds whose
 * handlers are awaited are matched first; the source-crop handler is tried next, and a visitor
 * takes the rest and reports success. Joins and departures update the packing peers before the
 * room handler runs. The caller must keep joined_once and the memo between events: the first tells
 * a re-join from a join, the second stops one departure from being counted twice.
 */
#include "app/net/room/dispatch.hpp"

#include "app/compose/alpha_pack.hpp"
#include "app/layout/app_messages.hpp"
#include "app/net/room/announce.hpp"
#include "app/room_bg/selection/room_bg.hpp"
#include "app/room_bg/video_xfer.hpp"
#include "app/net/room/photo_request.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "signal/messages.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "mirun_app::net::events";
using Result = std::expected<void, std::string>;
namespace msg = signal::msg;

// Merges several lambdas into one callable for std::visit. Overload resolution picks the lambda,
// and one that names the exact type wins over a generic one.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

asio::awaitable<Result> handle_server_message(SharedState& st, RoomEventMemo& memo, DispatchPorts& ports,
                                              const signal::SignalEvent& event, bool& joined_once) {
    if (event.closed()) co_return Result{};
    if (const auto* app = event.app()) {
        if (ports.layout_message) ports.layout_message(*app);
        co_return Result{};
    }
    // The dereference relies on the two checks above: an event that is neither closed nor an
    // application message has to hold a server message.
    const signal::ServerMessage& m = *event.server();
    RoomEventPorts& rp = ports.room;

    // g++ 12 mishandles co_await inside lambdas passed to std::visit, so the awaiting kinds are
    // matched one by one here; the rest go through the visitor below.
    if (const auto* j = std::get_if<msg::RoomJoined>(&m)) {
        // Copied, so that the lock ends with this statement and is not held across the co_await
        // below. An id already known takes precedence over the one in the message.
        const std::string me = *st.session.my_user_id.lock();
        // A re-join of the signalling keeps the transfers and the own candidate of the first join.
        const bool first = !joined_once;
        if (first) room_bg::reset_video_transfers(st);
        // The listed peers count for packing before their cards arrive, so the first card alone
        // does not switch it on.
        sync_alpha_pack_peers(st, j->peers);
        auto r = co_await on_room_joined(st, rp, joined_once, me.empty() ? j->user_id : me, j->peers, j->host_id);
        // on_room_joined has set joined_once by now, so the copy taken before the call has to
        // decide. The own background is registered only when that join succeeded.
        if (first && r) room_bg::register_own_room_bg(st);
        co_return r;
    }
    if (const auto* p = std::get_if<msg::PeerJoined>(&m)) {
        // Entered before the peer's card can arrive, like the listed peers of a join.
        add_alpha_pack_peer(st, p->user_id);
        auto r = co_await on_peer_joined(st, memo, rp, p->user_id);
        co_return r;
    }
    if (const auto* p = std::get_if<msg::PeerLeft>(&m)) {
        // Done even if on_peer_left then finds the peer held over its open channel and keeps its
        // record.
        mark_alpha_pack_peer_gone(st, p->user_id);
        co_await on_peer_left(st, memo, rp, p->user_id);
        co_return Result{};
    }
    if (const auto* h = std::get_if<msg::HostBye>(&m)) {
        // Leaves the id in the memo, so a peer-left that follows for the same host does not lower
        // the member count again.
        co_await on_host_bye(st, memo, rp, h->from);
        co_return Result{};
    }
    if (const auto* o = std::get_if<msg::Offer>(&m)) {
        // Without a port the message is dropped and counts as success; with one, its error goes
        // back to the caller. Answers and candidates below work the same way.
        if (!ports.remote_offer) co_return Result{};
        auto r = co_await ports.remote_offer(o->from, o->sdp);
        co_return r;
    }
    if (const auto* a = std::get_if<msg::Answer>(&m)) {
        if (!ports.remote_answer) co_return Result{};
        auto r = co_await ports.remote_answer(a->from, a->sdp);
        co_return r;
    }
    if (const auto* c = std::get_if<msg::IceCandidate>(&m)) {
        if (!ports.remote_candidate) co_return Result{};
        auto r = co_await ports.remote_candidate(c->from, c->candidate);
        co_return r;
    }

    // Must come before the visitor, whose fallback would log a message taken here as unhandled.
    if (layout::handle_source_crop_message(st, m)) co_return Result{};
    // The generic lambda at the end accepts each kind that has no lambda of its own. The awaited
    // kinds need it to compile, although they have returned before this point, and a newly added
    // kind would land there with just a debug line.
    std::visit(Overload{
                   [](const msg::RoomFull&) { base::log::warn(kTarget, "room-full（定員8人）"); },
                   [](const msg::RoomLocked&) { base::log::warn(kTarget, "room-locked（ホストがロック中のため入室拒否）"); },
                   [&](const msg::RoomLockState& x) { on_room_lock_state(st, x.locked); },
                   [](const msg::RoomLockCooldown& x) {
                       base::log::warn(kTarget, "room-lock-cooldown（連打制限） until={}", x.until);
                   },
                   [&](const msg::RoomKickCooldown& x) { on_room_kick_cooldown(st, x.until); },
                   [](const msg::Kicked&) { base::log::warn(kTarget, "kicked がイベントループ外で受信された（無視）"); },
                   [&](const msg::Namecard& x) {
                       // Filled by position, so the order must follow the struct's declaration:
                       // from, name and title are all strings, and swapping them would still
                       // compile.
                       on_namecard(st, rp, Namecard{x.from, x.name, x.title, x.source_type, x.nw, x.nh, x.alpha_pack});
                   },
                   [&](const msg::Speaking& x) { on_speaking(st, x.from, x.active); },
                   [&](const msg::HostClaim& x) { on_host_claim(st, x.from, x.host_id); },
                   [&](const msg::HostFps& x) { on_host_fps(st, x.from, x.cap); },
                   [&](const msg::Charbadge& x) {
                       on_charbadge(st, x.from, x.clear, x.show, x.size, x.off_x, x.off_y, x.border, x.img);
                   },
                   [&](const msg::ImageSource& x) { on_image_source(st, rp, x.from, x.clear, x.img); },
                   [&](const msg::RoombgOffer& x) { room_bg::on_roombg_offer(st, x.from, x.img, x.name, x.video); },
                   [&](const msg::RoombgSelect& x) { room_bg::accept_roombg_select(st, x.from, x.owner, x.rev); },
                   [&](const msg::RoombgvReq& x) {
                       if (ports.roombgv_req) ports.roombgv_req(x.from, x.hash);
                   },
                   [&](const msg::Photo& x) { handle_peer_photo_request(st, x.from, x.sec); },
                   [&](const auto&) { base::log::debug(kTarget, "unhandled room event {}", signal::tag_of(m)); },
               },
               m);
    co_return Result{};
}

}  // namespace mirun::app::net
