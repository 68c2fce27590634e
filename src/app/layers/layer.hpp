#pragma once
// The layer record, the layer list's helpers and hit testing. A layer is identified by its name
// and addressed by its index in the list (bottom first), which is also what the hit mask stores.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/layers/canvas.hpp"

namespace mirun::app {

struct SharedState;

struct NormRect {
    float x = 0, y = 0, w = 0, h = 0;
    bool operator==(const NormRect&) const = default;
};

enum class MaskShape : uint8_t { none = 0, circle = 1, square = 2, rect169 = 3 };

std::string_view mask_shape_name(MaskShape m);
// Exactly "none", "circle", "square" or "rect169".
std::expected<MaskShape, std::string> parse_mask_shape(std::string_view text);
// The command's mapping: unknown names are none.
MaskShape mask_shape_or_none(std::string_view text);

struct LayerState {
    std::string name;
    NormRect rect{0.15f, 0.15f, 0.5f, 0.5f};
    bool chroma = false;
    bool alpha = false;
    std::array<uint8_t, 3> chroma_rgb{0, 255, 0};
    float threshold = 0.5f;
    bool chroma_auto = false;
    bool ck_explicit = false;
    bool share_recv = false;
    MaskShape mask = MaskShape::none;
    float border_radius = 0;
    std::array<uint8_t, 4> bg_rgba{0, 0, 0, 0};
    std::array<uint8_t, 4> bg_rgba2{0, 0, 0, 0};
    uint8_t grad_dir = 0;
    std::array<float, 4> trim{0, 0, 0, 0};  // top, bottom, left, right
    float base_trim_top = 0;
    float corner_mask = 0;
    std::array<float, 4> src_rect{0, 0, 1, 1};
    uint32_t src_w = 0;
    uint32_t src_h = 0;
    bool nat_sized = false;
    std::string display_name;
    std::string title;
    bool speaking = false;
    bool alpha_pack = false;
    bool locked = false;
    bool visible = true;
    float avatar_scale = 1;
    std::array<float, 2> avatar_offset{0, 0};
    std::array<uint8_t, 3> border_rgb{106, 255, 212};
    float border_width = 3;
    bool bounce_on_speak = false;
    bool speak_shift = true;
    bool brighten_on_speak = false;

    // Run-time only: not reported, persisted or synchronised.
    float bounce_phase = 0;
    float bounce_offset = 0;
    float speak_level = 0;
    bool key_checked = false;
    uint8_t auto_key = 0;  // 0 none, 1 green, 2 blue, 3 magenta
};

// The default layer for a list that holds n layers before it: new layers step down-right
// through five positions.
LayerState default_layer(std::string name, size_t n);

struct LayerVisual {
    NormRect rect{0.15f, 0.15f, 0.5f, 0.5f};
    MaskShape mask = MaskShape::none;
    float border_radius = 0;
    bool chroma = false;
    float threshold = 0.5f;
    std::array<uint8_t, 3> chroma_rgb{0, 255, 0};
    std::array<uint8_t, 4> bg_rgba{0, 0, 0, 0};
    std::array<uint8_t, 4> bg_rgba2{0, 0, 0, 0};
    uint8_t grad_dir = 0;
    std::array<float, 4> trim{0, 0, 0, 0};
    float avatar_scale = 1;
    std::array<float, 2> avatar_offset{0, 0};
    std::array<uint8_t, 3> border_rgb{106, 255, 212};
    float border_width = 3;
    bool bounce_on_speak = false;
    bool speak_shift = true;
    bool locked = false;
    bool operator==(const LayerVisual&) const = default;
};

LayerVisual visual_from_layer(const LayerState& layer);
// Copies the seventeen fields; name, texts, source rectangle, visibility and run-time values stay.
void apply_visual_to_layer(LayerState& layer, const LayerVisual& visual);

// Compact JSON of one layer for the state query, keys in declaration order.
std::string layer_state_json_text(const LayerState& layer);
// Pretty JSON (two-space indent) of a visual record, keys in declaration order.
std::string layer_visual_json_text(const LayerVisual& visual);
std::expected<LayerVisual, std::string> parse_layer_visual(std::string_view json_text);

// 0 for "game screen", 2 for "peer:", "image:" and "item:" layers, 1 for the own sources.
uint8_t layer_kind(std::string_view name);
bool is_avatar_role(std::string_view name, bool not_selected, bool listed);
void retain_layers_except(std::vector<LayerState>& layers, std::string_view name);
std::optional<size_t> find_layer_index(const std::vector<LayerState>& layers, std::string_view name);

inline constexpr uint8_t kHitNone = 255;
// The byte a layer index takes in the hit mask: indices past 254 cannot be told apart, so they
// saturate to "no layer" (a click passes through) instead of wrapping onto another layer.
inline uint8_t hit_index_byte(size_t index) { return index >= kHitNone ? kHitNone : static_cast<uint8_t>(index); }

// Hit test on a mask of the given canvas size; none outside [0,1], on 255, or past the mask.
std::optional<uint8_t> hit_test_mask(std::span<const uint8_t> mask, CanvasSize canvas, float x, float y);
std::optional<uint8_t> hit_test(SharedState& state, float x, float y);

}  // namespace mirun::app
