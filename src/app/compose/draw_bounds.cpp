#include "app/compose/draw_bounds.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::app {

namespace {

float bounded(float v, float lo, float hi, float fallback) { return std::isfinite(v) ? std::clamp(v, lo, hi) : fallback; }

}  // namespace

void bound_layer_for_drawing(LayerState& l, uint32_t width, uint32_t height) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    NormRect& r = l.rect;
    if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.w) || !std::isfinite(r.h)) {
        r = {0, 0, 0, 0};  // nowhere: not drawn
    } else {
        r.x = std::clamp(r.x, -kDrawReach, kDrawReach);
        r.y = std::clamp(r.y, -kDrawReach, kDrawReach);
        r.w = std::clamp(r.w, 0.0f, kDrawReach);
        r.h = std::clamp(r.h, 0.0f, kDrawReach);
    }
    for (float& t : l.trim) t = bounded(t, 0, 0.45f, 0);
    auto& s = l.src_rect;
    if (!std::all_of(s.begin(), s.end(), [](float v) { return std::isfinite(v); })) s = {0, 0, 1, 1};
    s[0] = std::clamp(s[0], 0.0f, 1.0f);
    s[1] = std::clamp(s[1], 0.0f, 1.0f);
    s[2] = std::clamp(s[2], 0.01f, 1.0f);
    s[3] = std::clamp(s[3], 0.01f, 1.0f);
    const float side = std::max(W, H);
    l.border_width = bounded(l.border_width, 0, side, 0);
    l.border_radius = bounded(l.border_radius, 0, side, 0);
    l.corner_mask = bounded(l.corner_mask, 0, 0.45f, 0);
    l.threshold = bounded(l.threshold, 0, 1, 0.5f);
    l.avatar_scale = bounded(l.avatar_scale, 0.05f, 100.0f, 1);
    for (float& o : l.avatar_offset) o = bounded(o, -kDrawReach, kDrawReach, 0);
    l.bounce_offset = bounded(l.bounce_offset, -H, H, 0);
}

void bound_layers_for_drawing(std::vector<LayerState>& layers, uint32_t width, uint32_t height) {
    for (auto& l : layers) bound_layer_for_drawing(l, width, height);
}

}  // namespace mirun::app
