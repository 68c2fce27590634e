/*
 * Routes messages between two participants. An arriving one is stamped with its channel's peer,
 * parsed into a signal event and dispatched by kind; an outgoing one takes the session's queue or,
 * without one, the service. The stamp comes before parsing, so the host and self checks further on
 * judge the channel's peer and not an id written in the message.
 */
#include "app/layout/app_messages.hpp"

#include "app/layout/compose_lock.hpp"
#include "app/layout/display_size.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/trim_share.hpp"
#include "app/layout/room_out.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {
constexpr const char* kTarget = "mirun_app::layout_sync";
}  // namespace

void handle_dc_app_message(SharedState& st, const std::string& peer, nlohmann::json message) {
    if (message.is_object()) message["from"] = peer;
    const signal::SignalEvent event = signal::event_from_value(std::move(message));
    if (const auto* server = event.server()) {
        if (!handle_source_crop_message(st, *server))
            base::log::debug(kTarget, "DC アプリメッセージ: 未対応の既知型（無視） other={}", signal::to_string(*server));
        return;
    }
    if (const auto* app = event.app()) handle_layout_message(st, *app);
}

void send_app_message(SharedState& st, const std::string& peer, nlohmann::json message) {
    {
        // The slot stays locked through the send, and the block ends before the fallback, so
        // send_room_json runs without this lock.
        auto tx = st.session.peer_message_tx.lock();
        if (*tx) {
            (*tx)->send(net::PeerMessage{peer, std::make_shared<nlohmann::json>(std::move(message))});
            return;
        }
    }
    // Only the service route needs "to"; on the queue the peer travels beside the value.
    if (message.is_object()) message["to"] = peer;
    send_room_json(st, message);
}

bool is_self(SharedState& st, std::string_view from) {
    // The own id is empty before the first join, so an empty sender would otherwise count as self.
    if (from.empty()) return false;
    return *st.session.my_user_id.lock() == from;
}

bool handle_source_crop_message(SharedState& st, const signal::ServerMessage& m) {
    namespace msg = signal::msg;
    if (const auto* c = std::get_if<msg::Composelock>(&m)) on_composelock(st, c->from, c->locked);
    else if (const auto* r = std::get_if<msg::Srcrect>(&m)) apply_srcrect(st, r->from, r->rect);
    else if (const auto* t = std::get_if<msg::Trimcmd>(&m)) on_trimcmd(st, t->from, t->trim);
    else if (const auto* s = std::get_if<msg::Sharecmd>(&m)) on_sharecmd(st, s->from, s->style);
    else if (const auto* d = std::get_if<msg::Dispsize>(&m)) on_dispsize(st, d->from, d->w, d->h, d->rect);
    else return false;
    return true;
}

}  // namespace mirun::app::layout
