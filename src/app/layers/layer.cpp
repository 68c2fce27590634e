#include "app/layers/layer.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::app {

std::string_view mask_shape_name(MaskShape m) {
    switch (m) {
    case MaskShape::circle: return "circle";
    case MaskShape::square: return "square";
    case MaskShape::rect169: return "rect169";
    default: return "none";
    }
}

std::expected<MaskShape, std::string> parse_mask_shape(std::string_view t) {
    if (t == "none") return MaskShape::none;
    if (t == "circle") return MaskShape::circle;
    if (t == "square") return MaskShape::square;
    if (t == "rect169") return MaskShape::rect169;
    return std::unexpected("unknown variant `" + std::string(t) + "`, expected one of `none`, `circle`, `square`, `rect169`");
}

MaskShape mask_shape_or_none(std::string_view t) { return parse_mask_shape(t).value_or(MaskShape::none); }

namespace {
constexpr std::string_view kPeerPrefix = "peer:";
}

std::string peer_layer_name(std::string_view user_id) {
    return std::string(kPeerPrefix) + std::string(user_id);
}
std::string image_layer_name(uint64_t counter) { return "image:" + std::to_string(counter); }

LayerState default_layer(LayerKind kind, std::string name, size_t n) {
    LayerState l;
    l.name = std::move(name);
    l.kind = kind;
    float xy = std::min(0.15f + 0.06f * static_cast<float>(n % 5), 0.5f);
    l.rect = {xy, xy, 0.5f, 0.5f};
    return l;
}

LayerVisual visual_from_layer(const LayerState& l) {
    return {l.rect, l.mask, l.border_radius, l.chroma, l.threshold, l.chroma_rgb, l.bg_rgba, l.bg_rgba2, l.grad_dir,
            l.trim, l.avatar_scale, l.avatar_offset, l.border_rgb, l.border_width, l.bounce_on_speak, l.speak_shift,
            l.locked};
}

void apply_visual_to_layer(LayerState& l, const LayerVisual& v) {
    l.rect = v.rect;
    l.mask = v.mask;
    l.border_radius = v.border_radius;
    l.chroma = v.chroma;
    l.threshold = v.threshold;
    l.chroma_rgb = v.chroma_rgb;
    l.bg_rgba = v.bg_rgba;
    l.bg_rgba2 = v.bg_rgba2;
    l.grad_dir = v.grad_dir;
    l.trim = v.trim;
    l.avatar_scale = v.avatar_scale;
    l.avatar_offset = v.avatar_offset;
    l.border_rgb = v.border_rgb;
    l.border_width = v.border_width;
    l.bounce_on_speak = v.bounce_on_speak;
    l.speak_shift = v.speak_shift;
    l.locked = v.locked;
}

std::optional<std::string> peer_user_id(const LayerState& l) {
    if (l.kind != LayerKind::peer || !l.name.starts_with(kPeerPrefix)) return std::nullopt;
    return l.name.substr(kPeerPrefix.size());
}

std::optional<std::string> badge_user_id(const LayerState& l,
                                         const std::optional<std::string>& own_layer_name,
                                         const std::optional<std::string>& my_user_id) {
    if (auto peer = peer_user_id(l)) return peer;
    if (own_layer_name && my_user_id && l.name == *own_layer_name) return my_user_id;
    return std::nullopt;
}

bool is_avatar_role(const LayerState& l, bool not_selected, bool listed) {
    return l.kind != LayerKind::spout_sender || (listed && !not_selected);
}

void retain_layers_except(std::vector<LayerState>& layers, std::string_view name) {
    std::erase_if(layers, [&](const LayerState& l) { return l.name == name; });
}

std::optional<size_t> find_layer_index(const std::vector<LayerState>& layers, std::string_view name) {
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].name == name) return i;
    return std::nullopt;
}

std::optional<size_t> find_layer_of_kind(std::span<const LayerState> layers, LayerKind kind) {
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].kind == kind) return i;
    return std::nullopt;
}

bool has_layer_of_kind(std::span<const LayerState> layers, LayerKind kind) {
    return find_layer_of_kind(layers, kind).has_value();
}

std::optional<uint8_t> hit_test_mask(std::span<const uint8_t> mask, CanvasSize canvas, float x, float y) {
    if (!(x >= 0.0f && x <= 1.0f) || !(y >= 0.0f && y <= 1.0f)) return std::nullopt;
    if (canvas.width == 0 || canvas.height == 0) return std::nullopt;
    auto to_px = [](float f, uint32_t n) {
        float v = f * static_cast<float>(n);
        uint64_t p = v <= 0 ? 0 : static_cast<uint64_t>(v);
        return std::min<uint64_t>(p, n - 1);
    };
    uint64_t idx = to_px(x, canvas.width) + to_px(y, canvas.height) * canvas.width;
    if (idx >= mask.size()) return std::nullopt;
    uint8_t b = mask[idx];
    if (b == kHitNone) return std::nullopt;
    return b;
}

std::optional<uint8_t> hit_test(base::Locked<std::vector<uint8_t>>& hit_mask, float x, float y) {
    auto mask = hit_mask.lock();
    return hit_test_mask(*mask, canvas_size(), x, y);
}

}  // namespace mirun::app
