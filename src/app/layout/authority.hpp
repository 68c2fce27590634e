#pragma once
// Who may arrange the shared layout, and how local layers are named in layout messages.
//
// A wire id names a layer on the wire: the owner's user id for a participant's own picture (a
// "peer:" layer here, the own local layer on the owner's canvas), and the layer's own name for a
// room item ("item:<owner>:<slot>"). Every other layer has none and is never synchronised.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// The own user id and the own local layer's name, copied once so that a walk over the layer list
// can name every layer without taking another lock.
struct WireIds {
    std::string me;                  // empty before the first join
    std::optional<std::string> own;  // the own local layer, when there is one

    // By name alone, for a layer this participant does not hold.
    std::optional<std::string> of(std::string_view key) const;
    // By the layer's kind: a Spout sender may be named anything.
    std::optional<std::string> of(const LayerState& layer) const;
    std::optional<std::string> key_of(std::string_view wire_id) const;
    // Room items under their own name, every other layer as `of`.
    std::optional<std::string> sync_id(std::string_view key) const;
    std::optional<std::string> sync_id(const LayerState& layer) const;
};
WireIds wire_ids(SharedState& state);

bool is_host(SharedState& state);
bool can_arrange(SharedState& state);
bool sender_is_host(SharedState& state, std::string_view from);
bool sender_may_arrange(SharedState& state, std::string_view from);

// Whether a wire id names someone or something of the current room: the own id, a member the room
// has had, a room item that arrived, one with a layer here, or an id already recorded. Received layout messages about any
// other id change nothing.
bool room_has_had(SharedState& state, std::string_view wire_id);

// While the host's compose lock is on the arrangement stands still on every canvas: nothing here
// moves a layer of the shared layout (templates, reset, refits, placement, restored places, aspect
// fits, the page) and no received rectangle moves one. Styles still travel.
bool arrangement_frozen(SharedState& state);

// "game screen" while sharing the screen, else the layer the send pipeline publishes.
std::optional<std::string> local_layer_name(SharedState& state);
// Both take the layer-list lock: the layer's kind decides while it is in the list.
std::optional<std::string> wire_id_of_layer(SharedState& state, std::string_view key);
// Room items under their own name, every other layer as wire_id_of_layer.
std::optional<std::string> sync_id_of_layer(SharedState& state, std::string_view key);
std::optional<std::string> layer_key_of_wire_id(SharedState& state, std::string_view wire_id);

// What the send pipeline publishes: the avatar image or the selected source (whichever comes
// first), else the first other own source.
std::optional<std::string> find_local_source_layer(const std::vector<LayerState>& layers);

inline bool is_item_key(std::string_view key) { return key.starts_with("item:"); }
inline bool is_peer_key(std::string_view key) { return key.starts_with("peer:"); }

}  // namespace mirun::app::layout
