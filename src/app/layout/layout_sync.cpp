/*
 * Applies layout messages from the room to the shared arrangement and sends local changes out. A
 * received message is dispatched by type and checked for shape, target and the sender's rights;
 * the rectangles, locks and orders that pass go to the set_shared functions. Those record the
 * value by wire id in layout_host and then change the matching layer, so a value for someone
 * without a layer is still kept. The shared order lists the front first, while the layers vector
 * has it last. The layout_host and layers locks are taken one after the other, not nested.
 */
#include "app/room_items/room_items.hpp"
#include "app/layout/layout_sync.hpp"

#include <algorithm>
#include <unordered_set>

#include "app/layout/announce.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/snapshot.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

std::string text_or_empty(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json* find_member(const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// All or nothing: one missing or non-numeric member gives no rectangle, so a caller never sees a
// half-filled one. Integers count as numbers too.
std::optional<NormRect> read_four(const Json& v, const char* kx, const char* ky, const char* kw, const char* kh) {
    if (!v.is_object()) return std::nullopt;
    float out[4];
    const char* keys[4] = {kx, ky, kw, kh};
    for (int i = 0; i < 4; ++i) {
        const Json* m = find_member(v, keys[i]);
        if (!m || !m->is_number()) return std::nullopt;
        out[i] = static_cast<float>(m->get<double>());
    }
    return NormRect{out[0], out[1], out[2], out[3]};
}

void on_op(SharedState& st, const Json& m, const std::string& from) {
    const Json* action = find_member(m, "action");
    if (!action || !action->is_string()) return;
    const auto& a = action->get_ref<const std::string&>();
    const Json* target = find_member(m, "target");
    // Checked before the action is looked at, so no kind of op can record anything for an id the
    // room has not had. A message without a target passes, since zorder needs none.
    if (target && target->is_string() && !room_has_had(st, target->get_ref<const std::string&>())) return;
    // Styling oneself needs no right to arrange; every other op does, including styling someone
    // else.
    const bool own_style = a == "style" && target && target->is_string() && *target == from;
    if (!own_style && !sender_may_arrange(st, from)) return;
    if (a == "style") {
        const Json* props = find_member(m, "props");
        if (target && target->is_string() && props) apply_shared_style(st, target->get<std::string>(), *props);
    } else if (a == "move" || a == "resize") {
        // Freezing stops moves and resizes only; style and zorder ops still go through.
        if (!target || !target->is_string() || arrangement_frozen(st)) return;
        const std::string id = target->get<std::string>();
        // Members the message leaves out are filled from here. With a current rectangle of 0.1,
        // 0.1, 0.4, 0.3, a move carrying only x 0.5 and y 0.2 gives 0.5, 0.2, 0.4, 0.3. With no
        // current rectangle, an incomplete message is dropped whole.
        const auto current = current_rect_of_wire_id(st, id);
        float v[4];
        const char* keys[4] = {"x", "y", "w", "h"};
        for (int i = 0; i < 4; ++i) {
            const Json* k = find_member(m, keys[i]);
            if (k && k->is_number()) {
                v[i] = static_cast<float>(k->get<double>());
            } else if (current) {
                const float cur[4] = {current->x, current->y, current->w, current->h};
                v[i] = cur[i];
            } else {
                return;
            }
        }
        set_shared_rect(st, id, NormRect{v[0], v[1], v[2], v[3]});
    } else if (a == "zorder") {
        const Json* order = find_member(m, "order");
        if (order && order->is_array()) set_shared_order(st, known_order(st, *order));
    }
}

void on_lock(SharedState& st, const Json& m, const std::string& from, bool locked) {
    // One's own lock coming back is dropped: send_layer_lock has already recorded it, and a late
    // echo of a lock could undo an unlock made since.
    if (from == *st.session.my_user_id.lock()) return;
    if (!sender_may_arrange(st, from)) return;
    const Json* target = find_member(m, "target");
    if (target && target->is_string() && room_has_had(st, target->get_ref<const std::string&>()))
        set_shared_lock(st, target->get<std::string>(), locked);
}

void on_layout(SharedState& st, const Json& m, const std::string& from) {
    const Json* positions = find_member(m, "positions");
    const Json* order = find_member(m, "order");
    // Positions and order need the right to arrange, while mode below needs the host; the checks
    // are separate, so failing one does not discard the other part.
    if ((positions || order) && sender_may_arrange(st, from)) {
        if (positions && positions->is_array() && !arrangement_frozen(st)) {
            for (const auto& p : *positions) {
                if (!p.is_object()) continue;
                const Json* id = find_member(p, "id");
                if (!id || !id->is_string() || !room_has_had(st, id->get_ref<const std::string&>())) continue;
                // Unlike a move op, an entry here must carry all four numbers. A bad entry is
                // skipped alone and the rest still apply.
                if (auto r = read_xywh(p)) set_shared_rect(st, id->get<std::string>(), *r);
            }
        }
        if (order && order->is_array()) set_shared_order(st, known_order(st, *order));
    }
    const Json* mode = find_member(m, "mode");
    if (mode && mode->is_string() && sender_is_host(st, from)) st.layout.layout_host.lock()->mode = mode->get<std::string>();
}

}  // namespace

void handle_layout_message(SharedState& st, const Json& m) {
    if (!m.is_object()) return;
    const Json* type = find_member(m, "type");
    if (!type || !type->is_string()) return;
    // A missing or non-text sender becomes an empty string, which the handlers then check like any
    // other id.
    const std::string from = text_or_empty(m, "from");
    const auto& t = type->get_ref<const std::string&>();
    if (t == "op") {
        on_op(st, m, from);
    } else if (t == "lock" || t == "unlock") {
        on_lock(st, m, from, t == "lock");
    } else if (t == "layout") {
        on_layout(st, m, from);
    } else if (t == "snapshot") {
        apply_snapshot(st, m);
    } else if (t == "namecard-style") {
        apply_namecard_style(st, from, m);
    } else if (t == "roomitem") {
        room_items::on_roomitem_message(st, m);
    }
}

void send_layer_rect(SharedState& st, std::string_view key, NormRect r) {
    if (st.layout.mode_b.load()) return;
    const auto target = sync_id_of_layer(st, key);
    if (!target) return;
    Json m = rect_position(*target, r);
    m["type"] = "op";
    m["action"] = "resize";
    m["target"] = *target;
    // rect_position names the person as id, but an op names them as target, so the extra member is
    // taken out again.
    m.erase("id");
    send_room_json(st, m);
}

void send_z_order(SharedState& st) {
    if (st.layout.mode_b.load()) return;
    const WireIds ids = wire_ids(st);
    std::vector<std::string> order;
    {
        auto layers = st.layers.lock();
        // Walked backwards because the last layer is the front one and the message lists the front
        // first. Layers without a wire id are left out. The block ends the layers lock before
        // layout_host is locked and the message is sent.
        for (auto it = layers->rbegin(); it != layers->rend(); ++it)
            if (auto id = ids.sync_id(*it)) order.push_back(std::move(*id));
    }
    st.layout.layout_host.lock()->order = order;
    send_room_json(st, Json{{"type", "op"}, {"action", "zorder"}, {"order", order}});
}

Json lock_message(const std::string& target, const std::string& by) {
    return Json{{"type", "lock"}, {"target", target}, {"by", by}};
}

void send_layer_lock(SharedState& st, std::string_view key, bool locked) {
    if (st.layout.mode_b.load()) return;
    const auto target = sync_id_of_layer(st, key);
    if (!target) return;
    // Recorded before looking for a room client, so the lock is remembered even when there is
    // nobody to tell.
    st.layout.layout_host.lock()->locks[*target] = locked;
    if (!has_room_client(st)) return;
    if (locked) {
        // Copied in a statement of its own, so the lock on the name is released before sending.
        const std::string name = *st.session.my_name.lock();
        send_room_json(st, lock_message(*target, name));
    } else {
        send_room_json(st, Json{{"type", "unlock"}, {"target", *target}});
    }
}

// The rectangle is recorded even when mode_b is set or the person has no layer;
// current_rect_of_wire_id falls back to that record when it finds no layer.
void set_shared_rect(SharedState& st, const std::string& wire_id, NormRect r) {
    st.layout.layout_host.lock()->rects[wire_id] = r;
    if (st.layout.mode_b.load()) return;
    const auto key = layer_key_of_wire_id(st, wire_id);
    if (!key) return;
    auto layers = st.layers.lock();
    if (const auto idx = find_layer_index(*layers, *key)) (*layers)[*idx].rect = r;
}

// Unlike set_shared_rect, this changes the layer whether or not mode_b is set.
void set_shared_lock(SharedState& st, const std::string& wire_id, bool locked) {
    st.layout.layout_host.lock()->locks[wire_id] = locked;
    const auto key = layer_key_of_wire_id(st, wire_id);
    if (!key) return;
    auto layers = st.layers.lock();
    if (const auto idx = find_layer_index(*layers, *key)) (*layers)[*idx].locked = locked;
}

void set_shared_order(SharedState& st, std::vector<std::string> order) {
    // The guard is a temporary that ends with this statement, before apply_z_order_to_layers locks
    // layout_host itself.
    st.layout.layout_host.lock()->order = std::move(order);
    apply_z_order_to_layers(st);
}

// Layers not named come first in their old order, then the named ones in key order, so the last
// key ends up in front. Layers a, b, c, d with keys c, a become b, d, c, a.
std::vector<LayerState> ordered_by_keys(std::vector<LayerState> layers, const std::vector<std::string>& keys) {
    const std::unordered_set<std::string> named(keys.begin(), keys.end());
    std::vector<LayerState> out;
    out.reserve(layers.size());
    // Only unnamed layers are moved out here, so the named ones are still whole when the second
    // loop searches for them.
    for (auto& l : layers)
        if (!named.contains(l.name)) out.push_back(std::move(l));
    for (const auto& k : keys) {
        auto it = std::find_if(layers.begin(), layers.end(), [&](const LayerState& l) { return l.name == k; });
        if (it != layers.end()) out.push_back(std::move(*it));
    }
    return out;
}

// An empty order leaves the layers as they are. Otherwise ids without a layer key are skipped, and
// an order of A, B is reversed to B, A so that A lands last, which is the front.
void apply_z_order_to_layers(SharedState& st) {
    const std::vector<std::string> order = st.layout.layout_host.lock()->order;
    if (order.empty() || st.layout.mode_b.load()) return;
    const WireIds ids = wire_ids(st);
    // A key named twice would be placed twice; the front-most mention wins.
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    for (const auto& id : order)
        if (auto key = ids.key_of(id); key && seen.insert(*key).second) keys.push_back(std::move(*key));
    std::reverse(keys.begin(), keys.end());
    auto layers = st.layers.lock();
    *layers = ordered_by_keys(std::move(*layers), keys);
}

LayerState clone_layer_state(const LayerState& layer) { return layer; }

// The layer's own rectangle wins over the recorded one, which serves people known only by wire id.
// The layers lock ends with the if block, before layout_host is locked.
std::optional<NormRect> current_rect_of_wire_id(SharedState& st, const std::string& wire_id) {
    if (const auto key = layer_key_of_wire_id(st, wire_id)) {
        auto layers = st.layers.lock();
        if (const auto idx = find_layer_index(*layers, *key)) return (*layers)[*idx].rect;
    }
    auto lh = st.layout.layout_host.lock();
    if (auto it = lh->rects.find(wire_id); it != lh->rects.end()) return it->second;
    return std::nullopt;
}

std::optional<NormRect> read_xywh(const Json& v) { return read_four(v, "x", "y", "w", "h"); }
std::optional<NormRect> read_nxywh(const Json& v) { return read_four(v, "nx", "ny", "nw", "nh"); }

// Repeated ids are kept here; apply_z_order_to_layers drops them when it builds its keys. Anything
// but an array gives an empty list.
std::vector<std::string> known_order(SharedState& st, const Json& order) {
    std::vector<std::string> ids = json_array_to_strings(order);
    std::erase_if(ids, [&](const std::string& id) { return !room_has_had(st, id); });
    return ids;
}

std::vector<std::string> json_array_to_strings(const Json& v) {
    std::vector<std::string> out;
    if (!v.is_array()) return out;
    for (const auto& e : v)
        if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

Json rect_position(const std::string& wire_id, NormRect r) {
    return Json{{"id", wire_id}, {"x", f32_number(r.x)}, {"y", f32_number(r.y)}, {"w", f32_number(r.w)},
                {"h", f32_number(r.h)}};
}

}  // namespace mirun::app::layout
