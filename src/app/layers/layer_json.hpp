#pragma once
// JSON forms of the layer types, for code that builds larger documents (state query, presets).
#include "app/store/json_util.hpp"
#include "app/layers/layer.hpp"

namespace mirun::app {

Json to_json(const NormRect& r);
Json to_json(MaskShape m);
Json to_json(const LayerState& layer);
Json to_json(const LayerVisual& visual);

std::optional<JsonError> read_json_value(const Json& j, MaskShape& out);
// An object with all of "x", "y", "w", "h" (other keys skipped).
std::optional<JsonError> read_json_value(const Json& j, NormRect& out);
std::optional<JsonError> read_json_value(const Json& j, LayerVisual& out);

}  // namespace mirun::app
