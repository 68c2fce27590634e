#pragma once
// Rectangles and looks arrive from the room as sent and stay so in the layer list; what is drawn
// is bounded first, so that no value (a zero width, x -2, 1e30, NaN) can size a buffer, run a
// pixel loop or reach the hit mask outside the canvas.
#include <cstdint>
#include <vector>

#include "app/layers/layer.hpp"

namespace mirun::app {

// The farthest a drawn rectangle may reach, in canvas sizes: room for layers partly off the
// canvas, small enough that pixel coordinates stay well inside int.
inline constexpr float kDrawReach = 4.0f;

void bound_layer_for_drawing(LayerState& layer, uint32_t width, uint32_t height);
void bound_layers_for_drawing(std::vector<LayerState>& layers, uint32_t width, uint32_t height);

}  // namespace mirun::app
