#include "app/net/room/room_send.hpp"

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/layout/authority.hpp"
#include "app/state/state.hpp"

namespace mirun::app::net {

namespace {
std::mutex g_sender_mutex;
RoomTextSender g_sender;
}  // namespace

void set_room_text_sender(RoomTextSender sender) {
    std::lock_guard lock(g_sender_mutex);
    g_sender = std::move(sender);
}

bool send_room_text(SharedState& state, const std::string& json_text) {
    RoomTextSender sender;
    {
        std::lock_guard lock(g_sender_mutex);
        sender = g_sender;
    }
    return sender && sender(state, json_text);
}

bool is_host(SharedState& state) { return layout::is_host(state); }

void send_arrange_mode(SharedState& state, std::string_view mode) {
    if (!is_host(state)) return;
    state.layout_host.lock()->mode = std::string(mode);
    nlohmann::ordered_json m{{"type", "layout"}, {"mode", mode}};
    send_room_text(state, m.dump());
}

void send_room_kick(SharedState& state, std::string_view target, int64_t duration) {
    if (!is_host(state)) return;
    if (duration != 300 && duration != -1) return;
    nlohmann::ordered_json m{{"type", "room-kick"}, {"target", target}, {"duration", duration}};
    send_room_text(state, m.dump());
}

}  // namespace mirun::app::net
