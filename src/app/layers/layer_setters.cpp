#include "app/layers/layer_setters.hpp"

#include <algorithm>

#include "app/layers/color.hpp"

namespace mirun::app {

namespace {

// Clamp that also maps NaN to the lower bound, so a bad number never reaches the draw paths.
float clampf(float v, float lo, float hi) { return v >= lo ? (v <= hi ? v : hi) : lo; }
float at_least_zero(float v) { return v >= 0 ? v : 0; }

template <class... F>
struct Overload : F... {
    using F::operator()...;
};

}  // namespace

void apply_layer_change(LayerState& l, const LayerChange& change) {
    namespace c = layer_change;
    std::visit(Overload{
                   [&](const c::BorderRadius& v) { l.border_radius = at_least_zero(v.r); },
                   [&](const c::Threshold& v) { l.threshold = clampf(v.t, 0, 1); },
                   [&](const c::Alpha& v) { l.alpha = v.on; },
                   [&](const c::Border& v) {
                       l.border_rgb = rgb_bytes(parse_hex_color(v.color));
                       l.border_width = at_least_zero(v.width);
                   },
                   [&](const c::Mask& v) { l.mask = v.shape; },
                   [&](const c::Chroma& v) {
                       l.chroma = v.on;
                       if (v.on) l.chroma_auto = true;
                       l.ck_explicit = false;
                   },
                   [&](const c::AvatarTransform& v) {
                       l.avatar_scale = clampf(v.scale, 0.2f, 6.0f);
                       l.avatar_offset = {clampf(v.offset_x, -0.5f, 0.5f), clampf(v.offset_y, -0.5f, 0.5f)};
                   },
                   [&](const c::BrightenOnSpeak& v) { l.brighten_on_speak = v.on; },
                   [&](const c::Background& v) {
                       uint8_t a = v.transparent ? 0 : 255;
                       Rgb c1 = unpack_rgb(parse_hex_color(v.color)), c2 = unpack_rgb(parse_hex_color(v.color2));
                       l.bg_rgba = {c1.r, c1.g, c1.b, a};
                       l.bg_rgba2 = {c2.r, c2.g, c2.b, a};
                       l.grad_dir = static_cast<uint8_t>(std::min<uint32_t>(v.grad_dir, 4));
                   },
                   [&](const c::Bounce& v) { l.bounce_on_speak = v.on; },
                   [&](const c::SpeakShift& v) { l.speak_shift = v.on; },
               },
               change);
}

std::optional<std::string> update_layer_field(base::Locked<std::vector<LayerState>>& list, uint64_t idx,
                                              const LayerChange& change) {
    auto layers = list.lock();
    if (idx >= layers->size()) return std::nullopt;
    LayerState& l = (*layers)[idx];
    apply_layer_change(l, change);
    return l.name;
}

}  // namespace mirun::app
