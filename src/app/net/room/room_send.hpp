#pragma once
// Messages to the whole room through the session's signalling client.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// Queues one JSON text on the current signalling client; false when no session is connected or
// its queue has closed. The session installs it where the client type is known.
using RoomTextSender = std::function<bool(SharedState&, const std::string& json_text)>;
void set_room_text_sender(RoomTextSender sender);
bool send_room_text(SharedState& state, const std::string& json_text);

// The own id is known and equals the recorded host id.
bool is_host(SharedState& state);

}  // namespace mirun::app::net
