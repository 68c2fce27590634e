#include "app/layout/app_messages.hpp"

#include "app/layout/layout_sync.hpp"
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
        auto tx = st.peer_message_tx.lock();
        if (*tx) {
            (*tx)->send(net::PeerMessage{peer, std::make_shared<nlohmann::json>(std::move(message))});
            return;
        }
    }
    if (message.is_object()) message["to"] = peer;
    send_room_json(st, message);
}

bool is_self(SharedState& st, std::string_view from) {
    if (from.empty()) return false;
    return *st.my_user_id.lock() == from;
}

bool handle_source_crop_message(SharedState& st, const signal::ServerMessage& m) {
    namespace msg = signal::msg;
    // The compose lock, source crops, display sizes, trim and share style are handled here once
    // they exist; until then these kinds are known but have no effect.
    return std::holds_alternative<msg::Composelock>(m) || std::holds_alternative<msg::Srcrect>(m) ||
           std::holds_alternative<msg::Trimcmd>(m) || std::holds_alternative<msg::Sharecmd>(m) ||
           std::holds_alternative<msg::Dispsize>(m);
}

}  // namespace mirun::app::layout
