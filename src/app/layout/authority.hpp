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

    std::optional<std::string> of(std::string_view key) const;
    std::optional<std::string> key_of(std::string_view wire_id) const;
    // "item:" layers under their own name, every other layer as `of`.
    std::optional<std::string> sync_id(std::string_view key) const;
};
WireIds wire_ids(SharedState& state);

bool is_host(SharedState& state);
bool can_arrange(SharedState& state);
bool sender_is_host(SharedState& state, std::string_view from);
bool sender_may_arrange(SharedState& state, std::string_view from);

// "game screen" while sharing the screen, else the layer the send pipeline publishes.
std::optional<std::string> local_layer_name(SharedState& state);
std::optional<std::string> wire_id_of_layer(SharedState& state, std::string_view key);
std::optional<std::string> layer_key_of_wire_id(SharedState& state, std::string_view wire_id);

// What the send pipeline publishes: "avatar image" or "WGC monitor 0" (whichever comes first),
// else the first own capture source.
std::optional<std::string> find_local_source_layer(const std::vector<LayerState>& layers);

inline bool is_item_key(std::string_view key) { return key.starts_with("item:"); }
inline bool is_peer_key(std::string_view key) { return key.starts_with("peer:"); }

}  // namespace mirun::app::layout
