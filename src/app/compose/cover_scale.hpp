#pragma once
// A background-video frame scaled to cover the canvas, as the CPU path draws it behind the layers.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/compose/draw.hpp"

namespace mirun::app {

// An opaque copy of the B, G, R, A frame scaled to cover the canvas (nearest pixel, centred, what
// sticks out cut away), drawn into `pages` unless someone still holds them; empty when the frame
// holds fewer bytes than its size says.
Bitmap cover_scaled(const std::vector<uint8_t>& frame, uint32_t frame_w, uint32_t frame_h, uint32_t canvas_w,
                    uint32_t canvas_h, std::shared_ptr<std::vector<uint8_t>>& pages);

}  // namespace mirun::app
