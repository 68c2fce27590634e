#pragma once
// Deciding, without asking the user, whether a picture carries its own transparency or stands on
// a flat backdrop (and which colour), and the ring colour of a speaking participant.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::app {

struct SharedState;

// 0 none, 1 green, 2 blue, 3 magenta.
uint8_t detect_key_color(const base::VideoFrame& frame);
bool has_own_transparency(const base::VideoFrame& frame);

// What key detection needs of one running capture: its newest frame and what kind it is.
struct KeySource {
    std::string layer_name;
    const base::VideoFrame* last_frame = nullptr;  // none yet: skipped
    bool spout = false;
    bool cutout_active = false;
};
// The own capture layers follow what their pictures show (the game screen is never keyed).
void detect_layer_key_colors(SharedState& state, const std::vector<KeySource>& sources, bool due);

// Reads a layer's hardware-decoded picture back into memory (the GPU path supplies it).
using TextureReadback = std::function<std::expected<base::VideoFrame, std::string>(const std::string& layer_name)>;
// Re-detects the key colour of keyed peer layers from their CPU frames (and, with a readback,
// their decoded textures); a frame without backdrop keeps the last detected key.
void key_color_readback(SharedState& state, const TextureReadback& readback = {});

// Packed colours are R | G << 8 | B << 16.
uint32_t speak_color(uint32_t color, float level);
uint32_t hsl_to_rgb(float h, float s, float l);

}  // namespace mirun::app
