/*
 * Arranges the layers on the canvas by named template, resets them to a plain layout, and applies
 * a shape or border to many layers at once. The slot arithmetic is pure and works in fractions of
 * the canvas. The functions around it follow one path: store the choice in the appearance
 * settings, save them, change the layers and the shared layout record, then tell the room. A
 * failed save does not stop the rest; its error is returned at the end. Locks are taken for short
 * blocks, and data is copied out for use between them.
 */
#include "app/layout/templates.hpp"

#include <algorithm>
#include <cmath>

#include "app/layers/canvas.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"

namespace mirun::app::layout {

namespace {

constexpr float kRatio169 = 16.0f / 9.0f;
constexpr float kMarginPx = 50.0f;
// The share of the canvas width by which each further layer moves left in a reset.
constexpr float kResetStep = 0.18f;

// What an arrangement needs of a layer, copied so the layer lock can be released before positions
// are computed and applied.
struct Arranged {
    std::string wire_id;
    std::string name;
    float native_w = 0, native_h = 0;
};

std::pair<float, float> canvas_f() {
    const CanvasSize c = canvas_size();
    return {static_cast<float>(c.width), static_cast<float>(c.height)};
}

// The layers with a wire id, front-most first.
std::vector<Arranged> arranged_layers(SharedState& st, float W, float H) {
    const WireIds ids = wire_ids(st);
    std::vector<Arranged> out;
    auto layers = st.layers.lock();
    for (auto it = layers->rbegin(); it != layers->rend(); ++it) {
        auto id = ids.of(*it);
        if (!id) continue;
        // If either side is still unknown, both take the canvas size, which keeps a zero out of
        // the later arithmetic.
        const bool known = it->src_w != 0 && it->src_h != 0;
        out.push_back({std::move(*id), it->name, known ? static_cast<float>(it->src_w) : W,
                       known ? static_cast<float>(it->src_h) : H});
    }
    return out;
}

// One row with a 50-pixel margin, shrunk to end at the right edge when it would run past it.
// Slots are `sw` wide and step by their width plus the gap.
std::vector<Slot> row_slots(size_t n, float s, float sw, float gx, float W, float H, MaskShape mask) {
    // The margin gives way when a tile is nearly as wide as the canvas, and never turns negative.
    const float mx = std::min(kMarginPx / W, std::max(0.0f, 1 - sw));
    // Guards the unsigned n - 1, which would wrap to a huge number for an empty row.
    const float gaps = static_cast<float>(n > 0 ? n - 1 : 0);
    const float total = mx + gaps * (sw + gx) + sw;
    if (total > 1) {
        // The margin stays fixed and only the tiles and gaps shrink. Four tiles of 0.3 with gaps
        // of 0.05 after a margin of 0.05 reach 1.4; k = 0.95 / 1.35, about 0.704, makes them end
        // at 1. The height shrinks by the same factor, so the tiles keep their proportions.
        const float k = (1 - mx) / (total - mx);
        s *= k;
        sw *= k;
        gx *= k;
    }
    // Taken after the shrink, because it depends on the final height.
    const float my = std::min(kMarginPx / H, std::max(0.0f, 1 - s));
    std::vector<Slot> slots;
    for (size_t i = 0; i < n; ++i) slots.push_back({{mx + static_cast<float>(i) * (sw + gx), my, sw, s}, mask});
    return slots;
}

// At most four tiles, each the largest 16:9 box centred in its cell. A single grid tile gets the
// whole canvas; from two on the cells are quarters, so two tiles fill only the upper half.
std::vector<Slot> share_slots(size_t n, bool grid, float W, float H) {
    const size_t k = std::min<size_t>(n, 4);
    const size_t cols = grid ? (n == 1 ? 1 : 2) : k;
    const float cw = 1.0f / static_cast<float>(cols);
    const float ch = grid ? (n == 1 ? 1.0f : 0.5f) : 1.0f;
    std::vector<Slot> slots;
    for (size_t i = 0; i < k; ++i) {
        const float col = static_cast<float>(i % cols), row = static_cast<float>(i / cols);
        const float cell_w = cw * W, cell_h = ch * H;
        float bw, bh;
        // A cell wider than 16:9 is limited by its height, any other by its width. Two cells side
        // by side on 1600 x 900 are 800 x 900 each, so the box is 800 x 450 and starts a quarter
        // of the way down.
        if (cell_w / cell_h > kRatio169) {
            bh = cell_h;
            bw = cell_h * kRatio169;
        } else {
            bw = cell_w;
            bh = cell_w * 9.0f / 16.0f;
        }
        const float w = bw / W, h = bh / H;
        slots.push_back({{col * cw + (cw - w) / 2, row * ch + (ch - h) / 2, w, h}, MaskShape::none});
    }
    return slots;
}

void send_arrangement(SharedState& st, const std::vector<Arranged>& arranged, const std::vector<Slot>& slots,
                      const std::vector<Json>& styles) {
    if (!has_room_client(st)) return;
    Json positions = Json::array();
    Json order = Json::array();
    for (size_t i = 0; i < arranged.size(); ++i) {
        // There may be fewer slots than layers, as the share templates stop at four. The remaining
        // layers get no position or style but still appear in the order.
        if (i < slots.size()) positions.push_back(rect_position(arranged[i].wire_id, slots[i].rect));
        order.push_back(arranged[i].wire_id);
    }
    send_room_json(st, Json{{"type", "layout"}, {"positions", positions}, {"order", order}});
    for (size_t i = 0; i < arranged.size() && i < slots.size(); ++i)
        send_room_json(st,
                       Json{{"type", "op"}, {"action", "style"}, {"target", arranged[i].wire_id}, {"props", styles[i]}});
}

template <class F>
void on_layer(SharedState& st, const std::string& name, F&& f) {
    auto layers = st.layers.lock();
    // Found again by name, since the list was unlocked in the meantime; a layer that has gone is
    // skipped. The callback runs under the layer lock and must not take it again.
    if (auto idx = find_layer_index(*layers, name)) f((*layers)[*idx]);
}

}  // namespace

std::optional<std::vector<Slot>> template_slots(std::string_view name, size_t n, const ModeBSettings& a, float W,
                                                float H) {
    const float s = a.circle_size, g = a.circle_gap, m = std::min(W, H);
    // The gap is a fraction of the shorter canvas side, converted per axis so it has the same
    // pixel size both ways. On 1600 x 900 a gap of 0.1 is 90 pixels: 0.05625 across and 0.1 down.
    const float gx = g * m / W, gy = g * m / H;
    if (name == "selfH" || name == "selfV") {
        const float F = a.shape == MaskShape::rect169 ? kRatio169 : 1.0f;
        // Tile height is a fraction of the canvas height, so the width must be converted. On 1600
        // x 900 a size of 0.2 is 180 pixels, which is 0.1125 of the width for a square and 0.2 for
        // 16:9.
        const float sw = s * H * F / W;
        std::vector<Slot> slots;
        for (size_t i = 0; i < n; ++i) {
            const float fi = static_cast<float>(i);
            // A negative gap makes neighbours overlap through the step, but the starting margin
            // stops at 0 so the first tile is not pushed off the canvas. Unlike row_slots, these
            // rows do not shrink to fit.
            if (name == "selfH")
                slots.push_back({{std::max(gx, 0.0f) + fi * (sw + gx), std::max(gy, 0.0f), sw, s}, a.shape});
            else
                slots.push_back({{std::max(gx, 0.0f), std::max(gy, 0.0f) + fi * (s + gy), sw, s}, a.shape});
        }
        return slots;
    }
    const float cw = s * H / W;
    if (name == "circle" || name == "square")
        return row_slots(n, s, cw, gx, W, H, name == "circle" ? MaskShape::circle : MaskShape::square);
    // Stepped by their own width: stepped by a circle's, neighbouring 16:9 tiles would lie over
    // each other as soon as their pictures fill them.
    if (name == "rect169") return row_slots(n, s, kRatio169 * cw, gx, W, H, MaskShape::rect169);
    if (name == "share_h") return share_slots(n, false, W, H);
    if (name == "share_grid") return share_slots(n, true, W, H);
    return std::nullopt;
}

// Layers keep their native size, start at the right edge and step left, centred vertically. On
// 1600 x 900, pictures of 800 x 450 get x = 0.5, 0.32 and 0.14, and the fourth stops at 0 instead
// of going negative.
std::vector<NormRect> reset_rects(const std::vector<std::pair<float, float>>& native, float W, float H) {
    std::vector<NormRect> out;
    for (size_t j = 0; j < native.size(); ++j) {
        float w = native[j].first / W, h = native[j].second / H;
        if (w > 1 || h > 1) {
            // One factor for both sides keeps the proportions: 3200 x 900 on 1600 x 900 is 2 by 1
            // and becomes 1 by 0.5.
            const float k = std::min(1 / w, 1 / h);
            w *= k;
            h *= k;
        }
        out.push_back({std::max(0.0f, 1 - w - kResetStep * static_cast<float>(j)), (1 - h) * 0.5f, w, h});
    }
    return out;
}

std::expected<void, std::string> apply_template_a(SharedState& st, const std::string& name) {
    // Returns success before anything is stored, so "talk" or a frozen arrangement leaves settings
    // and layers as they were.
    if (name == "talk" || arrangement_frozen(st)) return {};
    const auto [W, H] = canvas_f();
    ModeBSettings a;
    {
        auto app = st.layout.app_a.lock();
        app->template_name = name;
        app->arrange_on = true;
        app->style_set = true;
        // The arithmetic below uses this copy, so a change made meanwhile cannot mix two sets of
        // settings.
        a = *app;
    }
    std::expected<void, std::string> saved = save_appearance(st);
    const auto arranged = arranged_layers(st, W, H);
    if (arranged.empty()) return saved;
    const auto slots = template_slots(name, arranged.size(), a, W, H);
    // The name is already stored by now; one without slots leaves the layers where they are.
    if (!slots) return saved;
    for (auto& l : *st.layers.lock()) l.nat_sized = true;
    std::vector<Json> styles;
    for (size_t i = 0; i < arranged.size() && i < slots->size(); ++i) {
        const Arranged& al = arranged[i];
        set_shared_rect(st, al.wire_id, (*slots)[i].rect);
        styles.push_back(border_style_props((*slots)[i].mask, a.border_width));
        apply_shared_style(st, al.wire_id, styles.back());
        on_layer(st, al.name, [&](LayerState& l) {
            l.border_width = a.border_width;
            // Local only: the styles sent to the room carry shape and border, not the key mode.
            if (l.kind == LayerKind::peer && !l.share_recv) l.chroma = true;
        });
    }
    {
        auto lh = st.layout.layout_host.lock();
        lh->order.clear();
        for (const auto& al : arranged) {
            lh->order.push_back(al.wire_id);
            // Includes layers beyond the last slot, which were ordered but not moved.
            lh->placed.insert(al.wire_id);
        }
    }
    send_arrangement(st, arranged, *slots, styles);
    return saved;
}

// Clears the stored template and shape, then lays the layers out by native size. Border width is
// not part of the reset.
std::expected<void, std::string> reset_layout_a(SharedState& st) {
    if (arrangement_frozen(st)) return {};
    const auto [W, H] = canvas_f();
    {
        auto app = st.layout.app_a.lock();
        app->shape = MaskShape::none;
        app->template_name.clear();
        app->arrange_on = false;
        app->style_set = true;
    }
    std::expected<void, std::string> saved = save_appearance(st);
    const auto arranged = arranged_layers(st, W, H);
    if (arranged.empty()) return saved;
    std::vector<std::pair<float, float>> native;
    for (const auto& al : arranged) native.emplace_back(al.native_w, al.native_h);
    const auto rects = reset_rects(native, W, H);
    // Removes shape and framing and makes the plate fully transparent; its colours remain.
    const Json style{{"circleMode", false}, {"squareMode", false}, {"rectMode", false}, {"avatarScale", 1.0},
                     {"avatarOffsetX", 0.0}, {"avatarOffsetY", 0.0}, {"bgAlpha", 0.0}};
    std::vector<Slot> slots;
    for (size_t i = 0; i < arranged.size(); ++i) {
        set_shared_rect(st, arranged[i].wire_id, rects[i]);
        apply_shared_style(st, arranged[i].wire_id, style);
        // The first entry is the top trim, which returns to the layer's base value while the other
        // three sides go to 0. This is not sent, as the style has no trim key.
        on_layer(st, arranged[i].name, [](LayerState& l) { l.trim = {l.base_trim_top, 0, 0, 0}; });
        slots.push_back({rects[i], MaskShape::none});
    }
    {
        auto lh = st.layout.layout_host.lock();
        lh->order.clear();
        for (const auto& al : arranged) lh->order.push_back(al.wire_id);
    }
    send_arrangement(st, arranged, slots, std::vector<Json>(arranged.size(), style));
    return saved;
}

std::expected<void, std::string> set_global_shape_a(SharedState& st, MaskShape shape) {
    {
        auto app = st.layout.app_a.lock();
        app->shape = shape;
        app->style_set = true;
    }
    std::expected<void, std::string> saved = save_appearance(st);
    for (auto& l : *st.layers.lock()) l.mask = shape;
    const WireIds ids = wire_ids(st);
    // Only these two shapes change a layer's width, with the height kept: none goes back to the
    // picture's own proportions, square to equal sides. Circle and rect169 leave the rectangles
    // alone.
    if ((shape == MaskShape::none || shape == MaskShape::square) && !arrangement_frozen(st)) {
        const auto [W, H] = canvas_f();
        // Collected under the layer lock and applied after it, because on_layer takes that lock
        // itself.
        std::vector<std::tuple<std::string, NormRect, std::optional<std::string>>> refit;
        {
            auto layers = st.layers.lock();
            for (const auto& l : *layers) {
                if (l.kind == LayerKind::item) continue;
                float aspect = 1;
                if (shape == MaskShape::none) {
                    if (l.src_w == 0 || l.src_h == 0) continue;
                    // Each trim counts for at most 0.45, so two opposite sides together leave at
                    // least a tenth of the picture.
                    auto side = [&](int i) { return std::clamp(l.trim[i], 0.0f, 0.45f); };
                    const float vis_w = (1 - side(2) - side(3)) * static_cast<float>(l.src_w);
                    const float vis_h = (1 - side(0) - side(1)) * static_cast<float>(l.src_h);
                    if (vis_w < 1 || vis_h < 1) continue;
                    aspect = vis_w / vis_h;
                }
                // Width follows from the kept height. On 1600 x 900 a layer of height 0.5 is 450
                // pixels high, so a square is 450 / 1600 = 0.28125 wide and a 16:9 picture 0.5.
                // The floor is one pixel.
                const float new_w = std::max(l.rect.h * H * aspect / W, 1 / W);
                // Changes of a pixel or less are skipped. The negated test also skips a result
                // that is not a number.
                if (!(std::fabs(new_w - l.rect.w) * W > 1)) continue;
                refit.emplace_back(l.name, NormRect{l.rect.x, l.rect.y, new_w, l.rect.h}, ids.of(l));
            }
        }
        for (const auto& [name, rect, id] : refit) {
            on_layer(st, name, [&](LayerState& l) { l.rect = rect; });
            // A layer without a wire id is refitted here only; there is nothing to record or send
            // for it.
            if (id) {
                set_shared_rect(st, *id, rect);
                send_layer_rect(st, name, rect);
            }
        }
    }
    std::vector<std::string> synced;
    // A separate pass, because the flags go to each synchronised layer, including those whose
    // width did not change.
    for (const auto& l : *st.layers.lock())
        if (auto id = ids.of(l)) synced.push_back(std::move(*id));
    const Json flags = shape_flags(shape);
    {
        auto lh = st.layout.layout_host.lock();
        for (const auto& id : synced) {
            lh->placed.insert(id);
            merge_json_objects(lh->props[id].get(), flags);
        }
    }
    // Layers and records are complete at this point, so working without a room loses only the
    // messages.
    if (!has_room_client(st)) return saved;
    for (const auto& id : synced)
        send_room_json(st, Json{{"type", "op"}, {"action", "style"}, {"target", id}, {"props", flags}});
    return saved;
}

std::expected<void, std::string> set_global_border_a(SharedState& st, float width) {
    // Limits the width to 0 to 30. With the constant first in std::max, a width that is not a
    // number becomes 0.
    const float t = std::min(30.0f, std::max(0.0f, width));
    {
        auto app = st.layout.app_a.lock();
        app->border_width = t;
        app->style_set = true;
    }
    std::expected<void, std::string> saved = save_appearance(st);
    const WireIds ids = wire_ids(st);
    std::vector<std::string> synced;
    for (auto& l : *st.layers.lock()) {
        // Unlike the global shape, the border reaches only layers with a wire id.
        if (auto id = ids.of(l)) {
            l.border_width = t;
            synced.push_back(std::move(*id));
        }
    }
    const Json props{{"borderWidth", f32_number(t)}, {"borderStyle", t > 0 ? "solid" : "none"}};
    {
        auto lh = st.layout.layout_host.lock();
        for (const auto& id : synced) merge_json_objects(lh->props[id].get(), props);
    }
    if (!has_room_client(st)) return saved;
    for (const auto& id : synced)
        send_room_json(st, Json{{"type", "op"}, {"action", "style"}, {"target", id}, {"props", props}});
    return saved;
}

std::expected<void, std::string> set_appearance_a(SharedState& st, float size, float gap, MaskShape shape) {
    std::string name;
    {
        auto app = st.layout.app_a.lock();
        // The limits also catch values that are not numbers, which end at the lower bound.
        app->circle_size = std::min(1.0f, std::max(0.05f, size));
        // Negative gaps are allowed, down to -0.5, and let neighbouring tiles overlap.
        app->circle_gap = std::min(0.4f, std::max(-0.5f, gap));
        app->shape = shape;
        // Copied out so the settings lock is free again when apply_template_a takes it.
        name = app->template_name;
    }
    return apply_template_a(st, name);
}

}  // namespace mirun::app::layout
