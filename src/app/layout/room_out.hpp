#pragma once
// Layout messages leave through the current signalling client, copied out of its cell first.
#include <nlohmann/json.hpp>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

bool has_room_client(SharedState& state);
// False when there is no client or its queue has closed; callers drop the message either way.
bool send_room_json(SharedState& state, const nlohmann::json& message);

}  // namespace mirun::app::layout
