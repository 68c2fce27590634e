#pragma once
// The shared look of one layer as one JSON object (StyleProps): built from a layer with all of
// its nineteen keys, applied key by key (a missing key or one of the wrong type changes nothing).
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

using Json = nlohmann::json;

// An f32 as the wire carries it: the double of the f32, null when not finite.
Json f32_number(float v);

Json style_props_of_layer(const LayerState& layer);
void apply_style_props(LayerState& layer, const Json& props);

// {"circleMode","squareMode","rectMode"} with the one flag of the shape true.
Json shape_flags(MaskShape shape);
// shape_flags plus "borderWidth" and "borderStyle".
Json border_style_props(MaskShape shape, float width);
// Copies every key of an object source into an object target (one level deep).
void merge_json_objects(Json& target, const Json& source);
// Drops what a style message must not carry for this layer (key colour, and the plate of a
// shared screen).
void filter_shared_style(Json& props, std::string_view key, bool share_recv, bool share_mode);
// The own layer while its screen is shared: no shape, neutral framing (only keys present).
void neutralise_share_style(Json& props);

// Broadcasts the current style of one layer (nothing for layers without a wire id, in mode B or
// without a signalling client) and records it whole under its wire id.
void send_style_op(SharedState& state, std::string_view key);
// A received style: merged into the recorded style of the wire id, applied to its layer.
void apply_shared_style(SharedState& state, const std::string& wire_id, const Json& props);

}  // namespace mirun::app::layout
