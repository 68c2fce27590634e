#include "app/layout/placement.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "app/layers/canvas.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/restore.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"

namespace mirun::app::layout {

namespace {

// The new layer's wire id, from its kind; none when it has gone meanwhile.
std::optional<std::string> wire_id_of_new_layer(SharedState& st, const WireIds& ids, const std::string& name) {
    auto layers = st.layers.lock();
    auto idx = find_layer_index(*layers, name);
    if (!idx) return std::nullopt;
    return ids.of((*layers)[*idx]);
}

void take_source_crop(SharedState& st, const std::optional<std::string>& id, const std::string& name) {
    if (!id) return;
    std::optional<NormRect> crop;
    {
        auto lh = st.layout.layout_host.lock();
        if (auto it = lh->src_rects.find(*id); it != lh->src_rects.end()) crop = it->second;
    }
    if (!crop) return;
    auto layers = st.layers.lock();
    if (auto idx = find_layer_index(*layers, name)) (*layers)[*idx].src_rect = {crop->x, crop->y, crop->w, crop->h};
}

void take_owner_style_for_game_screen(SharedState& st, const WireIds& ids, const std::string& name) {
    if (name != "game screen" || ids.me.empty()) return;
    std::optional<Json> props;
    {
        auto lh = st.layout.layout_host.lock();
        if (auto it = lh->props.find(ids.me); it != lh->props.end()) props = it->second.get();
    }
    if (!props) return;
    auto layers = st.layers.lock();
    if (auto idx = find_layer_index(*layers, "game screen")) apply_style_props((*layers)[*idx], *props);
}

void place_by_host(SharedState& st, const WireIds& ids, const std::optional<std::string>& id,
                   const std::string& name) {
    if (!id || !is_host(st)) return;
    std::unordered_set<std::string> present;
    std::vector<NormRect> others;
    uint32_t src_w = 0, src_h = 0;
    std::optional<NormRect> current;
    bool peer = false;
    {
        auto layers = st.layers.lock();
        for (const auto& l : *layers) {
            auto lid = ids.of(l);
            if (!lid) continue;
            if (*lid != *id) others.push_back(l.rect);
            present.insert(std::move(*lid));
            if (l.name == name && !current) {
                current = l.rect;
                src_w = l.src_w, src_h = l.src_h;
                peer = l.kind == LayerKind::peer;
            }
        }
    }
    {
        auto lh = st.layout.layout_host.lock();
        std::erase_if(lh->placed, [&](const std::string& p) { return !present.contains(p); });
        if (lh->placed.contains(*id)) return;
        // The room's arrangement stands under the lock; the newcomer keeps the place it was given
        // until the lock lifts.
        if (arrangement_frozen(st)) {
            lh->held_newcomers.insert(*id);
            return;
        }
        lh->placed.insert(*id);
    }
    const ModeBSettings a = st.layout.app_a.snapshot();
    std::optional<Json> style;
    if (a.style_set) {
        style = border_style_props(a.shape, a.border_width);
        apply_shared_style(st, *id, *style);
        auto layers = st.layers.lock();
        if (auto idx = find_layer_index(*layers, name)) {
            LayerState& l = (*layers)[*idx];
            l.border_width = a.border_width;
            if (peer && !l.share_recv) l.chroma = true;
        }
    }
    bool known_place = false;
    {
        auto lh = st.layout.layout_host.lock();
        known_place = lh->rects.contains(*id);
    }
    std::optional<NormRect> placed;
    if (!a.arrange_on && current && !known_place &&
               std::any_of(others.begin(), others.end(), [&](NormRect o) { return overlaps_too_much(*current, o); })) {
        // Every newcomer starts on the same spot: without a template to follow it would lie on
        // whoever came before until the host arranges.
        placed = free_place(*current, others);
        set_shared_rect(st, *id, *placed);
    } else if (a.arrange_on) {
        const CanvasSize c = canvas_size();
        placed = next_template_slot(a, src_w, src_h, others, static_cast<float>(c.width), static_cast<float>(c.height));
        set_shared_rect(st, *id, *placed);
        auto layers = st.layers.lock();
        if (auto idx = find_layer_index(*layers, name)) (*layers)[*idx].nat_sized = true;
    } else if (a.style_set && a.shape != MaskShape::none && peer &&
               st.layout.layout_host.lock()->mode != "self" && current) {
        // Records where the layer stands, so the shared layout knows it.
        placed = *current;
        set_shared_rect(st, *id, *placed);
    }
    if (!has_room_client(st)) return;
    if (style) send_room_json(st, Json{{"type", "op"}, {"action", "style"}, {"target", *id}, {"props", *style}});
    if (placed) send_room_json(st, Json{{"type", "layout"}, {"positions", Json::array({rect_position(*id, *placed)})}});
}

}  // namespace

NormRect next_template_slot(const ModeBSettings& a, uint32_t src_w, uint32_t src_h, const std::vector<NormRect>& others,
                            float W, float H) {
    float aspect = src_w != 0 && src_h != 0 ? static_cast<float>(src_w) / static_cast<float>(src_h) : W / H;
    if (a.shape == MaskShape::circle || a.shape == MaskShape::square) aspect = 1;
    if (a.shape == MaskShape::rect169) aspect = 16.0f / 9.0f;
    const float s = a.circle_size;
    const float h = s, w = s * aspect * H / W;
    const float mx = std::min(50.0f / W, std::max(1 - w, 0.0f));
    const float my = std::min(50.0f / H, std::max(1 - s, 0.0f));
    const float m = std::min(W, H);
    const float gx = m * a.circle_gap / W, gy = m * a.circle_gap / H;
    // NaN rectangles of other layers take no part in the maxima.
    auto greatest = [](float acc, float v) { return std::isnan(v) ? acc : std::max(acc, v); };
    if (a.template_name == "selfV") {
        float y = my;
        for (const auto& o : others) y = greatest(y, o.y + o.h + gy);
        return {mx, y, w, h};
    }
    float x = mx;
    // After each one's own width: a 16:9 tile would otherwise lie over its neighbour.
    for (const auto& o : others) x = greatest(x, o.x + o.w + gx);
    return {x, my, w, h};
}

NormRect free_place(NormRect rect, const std::vector<NormRect>& others) {
    auto clear = [&](NormRect r) {
        return std::none_of(others.begin(), others.end(), [&](NormRect o) {
            const float ow = std::min(r.x + r.w, o.x + o.w) - std::max(r.x, o.x);
            const float oh = std::min(r.y + r.h, o.y + o.h) - std::max(r.y, o.y);
            return ow > 1e-4f && oh > 1e-4f;
        });
    };
    if (!(rect.w > 0 && rect.h > 0 && rect.w <= 1 && rect.h <= 1)) return rect;
    for (const float k : {1.0f, 0.75f, 0.5f, 0.35f, 0.25f}) {
        const float w = rect.w * k, h = rect.h * k;
        // Half a tile at a time, and the far edges themselves.
        for (float y = 0;; y = std::min(y + h / 2, 1 - h)) {
            for (float x = 0;; x = std::min(x + w / 2, 1 - w)) {
                if (clear({x, y, w, h})) return {x, y, w, h};
                if (x >= 1 - w) break;
            }
            if (y >= 1 - h) break;
        }
    }
    return rect;
}

void apply_shared_layout_to_layer(SharedState& st, const std::string& name) {
    const auto id = sync_id_of_layer(st, name);
    if (!id) return;
    std::optional<NormRect> rect;
    std::optional<bool> locked;
    std::optional<Json> props;
    {
        auto lh = st.layout.layout_host.lock();
        if (auto it = lh->rects.find(*id); it != lh->rects.end()) rect = it->second;
        if (auto it = lh->locks.find(*id); it != lh->locks.end()) locked = it->second;
        if (auto it = lh->props.find(*id); it != lh->props.end()) props = it->second.get();
    }
    auto layers = st.layers.lock();
    auto idx = find_layer_index(*layers, name);
    if (!idx) return;
    LayerState& l = (*layers)[*idx];
    if (rect) l.rect = *rect;
    if (locked) l.locked = *locked;
    if (props) apply_style_props(l, *props);
}

namespace {

// A room item just put into the room goes on top of the stack, where it is seen, on every canvas
// alike: the room's order names only what it had, and what it does not name goes to the back.
void put_new_item_in_front(SharedState& st, const WireIds& ids, const std::string& name) {
    if (!is_item_key(name)) return;
    const auto id = ids.sync_id(name);
    if (!id) return;
    auto lh = st.layout.layout_host.lock();
    if (lh->order.empty() || std::find(lh->order.begin(), lh->order.end(), *id) != lh->order.end()) return;
    lh->order.insert(lh->order.begin(), *id);
}

}  // namespace

void place_held_newcomers(SharedState& st) {
    if (st.layout.mode_b.load() || arrangement_frozen(st)) return;
    std::unordered_set<std::string> held;
    std::swap(held, st.layout.layout_host.lock()->held_newcomers);
    if (held.empty()) return;
    place_remembered_layers(st);
    const WireIds ids = wire_ids(st);
    std::vector<std::pair<std::string, std::string>> newcomers;  // wire id, layer name
    {
        auto layers = st.layers.lock();
        for (const auto& l : *layers)
            if (auto id = ids.of(l); id && held.contains(*id)) newcomers.emplace_back(std::move(*id), l.name);
    }
    for (const auto& [id, name] : newcomers) place_by_host(st, ids, id, name);
}

void on_layer_added(SharedState& st, const std::string& name) {
    const WireIds ids = wire_ids(st);
    const auto id = wire_id_of_new_layer(st, ids, name);
    take_source_crop(st, id, name);
    if (st.layout.mode_b.load()) {
        // The personal arrangement places its own layers (its template runs again, without reset).
        return;
    }
    apply_shared_layout_to_layer(st, name);
    if (!st.layout.mode_b.load()) place_remembered_layers(st);
    take_owner_style_for_game_screen(st, ids, name);
    place_by_host(st, ids, id, name);
    put_new_item_in_front(st, ids, name);
    apply_z_order_to_layers(st);
    // The room's order cannot name a layer before it exists, and each canvas puts the layers it does
    // not name behind the rest, its own among them: so the host says where the new one lies.
    if (id && is_host(st)) send_z_order(st);
}

}  // namespace mirun::app::layout
