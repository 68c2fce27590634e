#pragma once
// The one setter through which the page's look commands change a layer. It locks the layer list,
// applies one change with its value rules, and hands back the layer's name so the caller can
// decide what to broadcast after the lock is gone.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/layers/layer.hpp"
#include "base/locked.hpp"

namespace mirun::app {

namespace layer_change {
struct BorderRadius { float r; };
struct Threshold { float t; };
struct Alpha { bool on; };
struct Border { std::string color; float width; };
struct Mask { MaskShape shape; };
struct Chroma { bool on; };
struct AvatarTransform { float scale, offset_x, offset_y; };
struct BrightenOnSpeak { bool on; };
struct Background { std::string color, color2; bool transparent; uint32_t grad_dir; };
struct Bounce { bool on; };
struct SpeakShift { bool on; };
}  // namespace layer_change

using LayerChange = std::variant<layer_change::BorderRadius, layer_change::Threshold, layer_change::Alpha,
                                 layer_change::Border, layer_change::Mask, layer_change::Chroma,
                                 layer_change::AvatarTransform, layer_change::BrightenOnSpeak,
                                 layer_change::Background, layer_change::Bounce, layer_change::SpeakShift>;

// Applies the change to one record (the value rules, without any lock).
void apply_layer_change(LayerState& layer, const LayerChange& change);
// None (and no change) when idx is past the end of the list.
std::optional<std::string> update_layer_field(base::Locked<std::vector<LayerState>>& layers, uint64_t idx,
                                              const LayerChange& change);

}  // namespace mirun::app
