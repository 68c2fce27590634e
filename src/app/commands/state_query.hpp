#pragma once
// The pages' central poll: one snapshot of the shared state as a JSON object, and the capability
// record read once at page start.
#include "app/store/json_util.hpp"

namespace mirun::app {
struct AppState;
}

namespace mirun::app::commands {

// Reads each cell under its own lock in a fixed order; only the layers, the name-card style and
// settings B are held together (in that order) while the tail of the reply is copied.
Json ui_state_json(AppState& app);
Json capabilities_json();

}  // namespace mirun::app::commands
