#pragma once
// The host puts the people it remembers for this room back at their places: at the first
// room-joined of a session, when the own send pipeline starts, and for layers that appear later.
#include <optional>
#include <string>

#include "app/layers/layer.hpp"
#include "app/layout/layout_memory.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// A remembered place is refused when it covers more than 0.6 of the smaller of the two areas
// (computed in f32; exactly 0.6, or rectangles that only touch, do not refuse it).
bool overlaps_too_much(NormRect remembered, NormRect occupied);

void restore_room_layout(SharedState& state);
void restore_own_layer_place(SharedState& state, const std::string& name);
// With a memory already loaded (room-joined), or loading the current room's when needed.
void place_remembered_layers(SharedState& state, const std::optional<LayoutMemory>& loaded);
void place_remembered_layers(SharedState& state);

}  // namespace mirun::app::layout
