#pragma once
// JSON forms of the layer types: the state query's layer list and the preset files' visual records.
#include <expected>
#include <string>
#include <string_view>

#include "app/layers/layer.hpp"
#include "app/store/json_util.hpp"

namespace mirun::app {

Json to_json(const NormRect& r);
Json to_json(MaskShape m);
Json to_json(const LayerState& layer);
Json to_json(const LayerVisual& visual);

std::optional<JsonError> read_json_value(const Json& j, MaskShape& out);
// An object with all of "x", "y", "w", "h" (other keys skipped).
std::optional<JsonError> read_json_value(const Json& j, NormRect& out);
std::optional<JsonError> read_json_value(const Json& j, LayerVisual& out);

// Compact JSON of one layer for the state query, keys in declaration order.
std::string layer_state_json_text(const LayerState& layer);
// Pretty JSON (two-space indent) of a visual record, keys in declaration order.
std::string layer_visual_json_text(const LayerVisual& visual);
std::expected<LayerVisual, std::string> parse_layer_visual(std::string_view json_text);

}  // namespace mirun::app
