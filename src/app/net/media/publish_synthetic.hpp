#pragma once
// Debug publishers that send a generated picture through the in-process encode pipeline.
#include <cstdint>
#include <memory>
#include <vector>

#include "app/net/media/encode.hpp"

namespace mirun::app::net {

// RGBA frames of the colour pattern (hue wheel with a white block bouncing along the top) and of
// the transparency pattern (left half magenta with a white block, right half transparent, then
// flattened onto green).
// `buffer`: storage of an earlier frame to draw into (every byte is written).
std::vector<uint8_t> synthetic_pattern_frame(uint64_t i, uint32_t width, uint32_t height, std::vector<uint8_t> buffer = {});
std::vector<uint8_t> synthetic_alpha_pattern_frame(uint64_t i, uint32_t width, uint32_t height,
                                                   std::vector<uint8_t> buffer = {});

void spawn_publish_synthetic(const SendTarget& target, std::shared_ptr<SharedState> state, uint32_t width,
                             uint32_t height, uint32_t fps, KeyframeReceiver keyframes);
void spawn_publish_synthetic_alpha(const SendTarget& target, std::shared_ptr<SharedState> state, uint32_t width,
                                   uint32_t height, uint32_t fps, KeyframeReceiver keyframes);

}  // namespace mirun::app::net
