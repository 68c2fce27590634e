#pragma once
// The personal arrangement (mode B): entering and leaving it with the shared and personal views
// set aside and brought back, the looks taken from and applied to the layer list, the own layer's
// visibility, and the setters the arrangement commands use while it is on. Nothing is sent.
#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::arrangement {

// The commands answer a save that failed; what they set still holds for this run.
std::expected<void, std::string> switch_mode_b(SharedState& state, bool on);
void apply_b_visuals(SharedState& state);
void snapshot_b_visuals(SharedState& state);
void update_b_self_visibility(SharedState& state);
// The default look; the rectangle and everything outside the look stay.
void reset_layer_visual(LayerState& layer);
// After a layer joined the list: the personal template places it while mode B is on.
void on_b_layer_added(SharedState& state);

std::expected<void, std::string> set_show_self(SharedState& state, bool visible);
std::expected<void, std::string> add_b_break(SharedState& state);
std::expected<void, std::string> set_b_appearance(SharedState& state, float circle_size, float circle_gap, MaskShape shape);
std::expected<void, std::string> set_b_global_border(SharedState& state, float width);
std::expected<void, std::string> set_b_global_shape(SharedState& state, MaskShape shape);

// The shared arrangement's settings, looks and name-card style become the personal ones, with the
// own layer hidden; only while mode B is on.
std::expected<void, std::string> copy_a_main_to_b(SharedState& state);

}  // namespace mirun::app::arrangement
