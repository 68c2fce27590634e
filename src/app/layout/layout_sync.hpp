#pragma once
// Layout messages: the receiver of every relayed layout message ("op", "lock", "unlock",
// "layout", and the snapshot, room-item and name-card-style kinds it hands on), the senders of
// one layer's rectangle, lock and z-order, and the operations both sides share.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// A message relayed by the service or read from a peer's data channel, "from" already set to its
// sender. A message of the wrong shape, or from a sender without the right, changes nothing.
void handle_layout_message(SharedState& state, const nlohmann::json& message);

// Broadcast after the caller changed the layer (and, for the rectangle, the recorded one).
void send_layer_rect(SharedState& state, std::string_view key, NormRect rect);
void send_z_order(SharedState& state);
void send_layer_lock(SharedState& state, std::string_view key, bool locked);
// The room's message that `target` is locked, by the participant named `by`.
nlohmann::json lock_message(const std::string& target, const std::string& by);

void set_shared_rect(SharedState& state, const std::string& wire_id, NormRect rect);
void set_shared_lock(SharedState& state, const std::string& wire_id, bool locked);
void set_shared_order(SharedState& state, std::vector<std::string> order);
// Brings the layers the shared order names to the front in that order; the rest keep theirs.
void apply_z_order_to_layers(SharedState& state);
// The layer list reordered by a front-first list of layer keys (unknown keys are skipped).
std::vector<LayerState> ordered_by_keys(std::vector<LayerState> layers, const std::vector<std::string>& keys_back_to_front);

LayerState clone_layer_state(const LayerState& layer);
std::optional<NormRect> current_rect_of_wire_id(SharedState& state, const std::string& wire_id);

// {"x","y","w","h"} or {"nx","ny","nw","nh"}, all four numbers.
std::optional<NormRect> read_xywh(const nlohmann::json& value);
std::optional<NormRect> read_nxywh(const nlohmann::json& value);
// The text elements of an array, in order.
std::vector<std::string> json_array_to_strings(const nlohmann::json& value);
// The ids of a received order that name someone of this room (`room_has_had`), in order.
std::vector<std::string> known_order(SharedState& state, const nlohmann::json& order);
nlohmann::json rect_position(const std::string& wire_id, NormRect rect);

}  // namespace mirun::app::layout
