/*
 * Keeps one shared text sender behind a mutex and sends room messages through it, returning false
 * while none is installed.
 */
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
        // Copied so that the sender runs without the lock and may itself install another one.
        sender = g_sender;
    }
    return sender && sender(state, json_text);
}

bool is_host(SharedState& state) { return layout::is_host(state); }

}  // namespace mirun::app::net
