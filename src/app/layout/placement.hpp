#pragma once
// A new layer joins the shared layout: it takes what the layout already knows about it, the host
// puts remembered people back and drops a newcomer into the next template slot, and the shared
// z-order is laid over the list again.
#include <string>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// Called by whoever added the layer, after it is in the list and with no lock held.
void on_layer_added(SharedState& state, const std::string& name);
// The host places the newcomers the compose lock held back, once it has lifted.
void place_held_newcomers(SharedState& state);
// The recorded rectangle, lock and style of the layer's wire id, when there are any.
void apply_shared_layout_to_layer(SharedState& state, const std::string& name);

// The next slot of the shared template after the other layers' rectangles; not clamped.
NormRect next_template_slot(const ModeBSettings& settings, uint32_t src_w, uint32_t src_h,
                            const std::vector<NormRect>& others, float W, float H);

// A place for `rect` that overlaps none of `others`: its own size first, then smaller, from the
// top left; `rect` itself when the canvas has no free place for it.
NormRect free_place(NormRect rect, const std::vector<NormRect>& others);

}  // namespace mirun::app::layout
