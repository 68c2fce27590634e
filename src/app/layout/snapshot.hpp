#pragma once
// The host's view of the shared layout, handed to one participant at a time: where every
// synchronised layer stands and how it looks, the z-order and the arrange mode.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

struct LayoutSnapshot {
    std::vector<std::string> order;  // front first
    nlohmann::json layers;           // wire id -> {"nx","ny","nw","nh"} + style keys
    std::string mode;                // "host" or "self"
};

// None before the own user id is known. In mode B it describes the shared layout as recorded,
// not the personal places on this canvas.
std::optional<LayoutSnapshot> build_layout_snapshot(SharedState& state);
// Host only; through the service to that one participant. A newcomer is also told when the
// compose lock is on, so it freezes its edits and crops like everyone else.
void send_snapshot(SharedState& state, const std::string& to);
// The receiving side of "snapshot" (from handle_layout_message).
void apply_snapshot(SharedState& state, const nlohmann::json& message);
// Lets the entry background be applied to the own layer again.
void clear_layout_pending(SharedState& state);

}  // namespace mirun::app::layout
