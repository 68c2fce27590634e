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
#include "base/locked.hpp"

namespace mirun::app {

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

// What a layer shows, set by whoever creates it. The name stays the layer's identity in the list,
// on the wire and in saved files; a Spout sender may be called anything, so only the kind tells
// an own source from a peer.
enum class LayerKind : uint8_t {
    game_screen,      // "game screen"
    selected_source,  // "WGC monitor 0": the selected monitor, window or camera
    spout_sender,     // the sender's name
    avatar_image,     // "avatar image"
    peer,             // "peer:" + user id
    image,            // "image:" + counter
    item,             // "item:" + owner + ":" + slot
};

inline constexpr std::string_view kGameScreenLayer = "game screen";
inline constexpr std::string_view kSelectedSourceLayer = "WGC monitor 0";
inline constexpr std::string_view kAvatarImageLayer = "avatar image";

std::string peer_layer_name(std::string_view user_id);
std::string image_layer_name(uint64_t counter);

// The participant's own sources: they follow the game screen while it is shared.
constexpr bool is_own_source(LayerKind k) {
    return k == LayerKind::selected_source || k == LayerKind::spout_sender || k == LayerKind::avatar_image;
}
// What the room supplies rather than this participant; never part of what it sends.
constexpr bool is_from_room(LayerKind k) { return k == LayerKind::peer || k == LayerKind::item; }

struct LayerState {
    std::string name;
    LayerKind kind = LayerKind::spout_sender;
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

    bool operator==(const LayerState&) const = default;
};

// The default layer for a list that holds n layers before it: new layers step down-right
// through five positions.
LayerState default_layer(LayerKind kind, std::string name, size_t n);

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

// The user id of a peer layer; nothing for any other kind.
std::optional<std::string> peer_user_id(const LayerState& layer);
// Whose badge a layer carries: its peer's, or this participant's on the own layer.
std::optional<std::string> badge_user_id(const LayerState& layer,
                                         const std::optional<std::string>& own_layer_name,
                                         const std::optional<std::string>& my_user_id);
// Whether a layer survives the pruning of Spout layers: every other kind does; a Spout layer only
// while its sender is listed and the selection allows it.
bool is_avatar_role(const LayerState& layer, bool not_selected, bool listed);
void retain_layers_except(std::vector<LayerState>& layers, std::string_view name);
std::optional<size_t> find_layer_index(const std::vector<LayerState>& layers, std::string_view name);
std::optional<size_t> find_layer_of_kind(std::span<const LayerState> layers, LayerKind kind);
bool has_layer_of_kind(std::span<const LayerState> layers, LayerKind kind);

inline constexpr uint8_t kHitNone = 255;
// The byte a layer index takes in the hit mask: indices past 254 cannot be told apart, so they
// saturate to "no layer" (a click passes through) instead of wrapping onto another layer.
inline uint8_t hit_index_byte(size_t index) { return index >= kHitNone ? kHitNone : static_cast<uint8_t>(index); }

// Hit test on a mask of the given canvas size; none outside [0,1], on 255, or past the mask.
std::optional<uint8_t> hit_test_mask(std::span<const uint8_t> mask, CanvasSize canvas, float x, float y);
std::optional<uint8_t> hit_test(base::Locked<std::vector<uint8_t>>& hit_mask, float x, float y);

}  // namespace mirun::app
