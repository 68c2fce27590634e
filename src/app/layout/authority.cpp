/*
 * Decides who may change the shared layout and translates between layer names and wire ids. Rights
 * come from comparing an id with the recorded host id, and they matter only while the room's mode
 * is "host". Naming works on a WireIds snapshot of the own id and own layer, taken before the
 * layer list is locked.
 */
#include "app/layout/authority.hpp"

#include "app/state/state.hpp"

namespace mirun::app::layout {

std::optional<std::string> WireIds::of(std::string_view key) const {
    // Drops the five characters of "peer:", so "peer:ab12cd34" gives "ab12cd34" and a bare "peer:"
    // gives an empty id.
    if (is_peer_key(key)) return std::string(key.substr(5));
    if (me.empty()) return std::nullopt;
    if (own && *own == key) return me;
    return std::nullopt;
}

std::optional<std::string> WireIds::of(const LayerState& layer) const {
    // The kind is asked before the name, so a local source that happens to be called "peer:x" is
    // not taken for a participant.
    if (layer.kind == LayerKind::peer) return peer_user_id(layer);
    if (me.empty() || layer.kind == LayerKind::item) return std::nullopt;
    if (own && *own == layer.name) return me;
    return std::nullopt;
}

std::optional<std::string> WireIds::key_of(std::string_view wire_id) const {
    if (is_item_key(wire_id)) return std::string(wire_id);
    // When nothing is published this gives no key, and not a "peer:" key for the own id.
    if (wire_id == me) return own;
    return "peer:" + std::string(wire_id);
}

std::optional<std::string> WireIds::sync_id(std::string_view key) const {
    if (is_item_key(key)) return std::string(key);
    return of(key);
}

std::optional<std::string> WireIds::sync_id(const LayerState& layer) const {
    if (layer.kind == LayerKind::item) return layer.name;
    return of(layer);
}

WireIds wire_ids(SharedState& st) {
    WireIds ids;
    ids.me = *st.session.my_user_id.lock();
    ids.own = local_layer_name(st);
    return ids;
}

bool is_host(SharedState& st) {
    const std::string me = *st.session.my_user_id.lock();
    if (me.empty()) return false;
    auto lh = st.layout.layout_host.lock();
    return lh->host_id && *lh->host_id == me;
}

bool can_arrange(SharedState& st) {
    // The lock lasts only for this statement; is_host locks the same cell again.
    const bool host_mode = st.layout.layout_host.lock()->mode == "host";
    return !host_mode || is_host(st);
}

bool sender_is_host(SharedState& st, std::string_view from) {
    // The recorded host id can itself be an empty string, which an empty sender must not match.
    if (from.empty()) return false;
    auto lh = st.layout.layout_host.lock();
    return lh->host_id && *lh->host_id == from;
}

bool sender_may_arrange(SharedState& st, std::string_view from) {
    const bool host_mode = st.layout.layout_host.lock()->mode == "host";
    return !host_mode || sender_is_host(st, from);
}

bool room_has_had(SharedState& st, std::string_view wire_id) {
    const std::string id(wire_id);
    {
        auto lh = st.layout.layout_host.lock();
        if (lh->rects.contains(id) || lh->props.contains(id) || lh->locks.contains(id)) return true;
        if (!is_item_key(id) && lh->members.contains(id)) return true;
    }
    // The key is worked out before the list is locked, because finding it takes the locks of the
    // own id and own layer name.
    if (const auto key = layer_key_of_wire_id(st, id)) {
        auto layers = st.layers.lock();
        if (find_layer_index(*layers, *key)) return true;
    }
    // An item needs no layer to count: an entry in one of the three item maps is enough.
    if (is_item_key(id))
        return st.room_items.room_items.lock()->contains(id) || st.room_items.room_item_assembly.lock()->contains(id) ||
               st.room_items.room_item_urls.lock()->contains(id);
    return (!id.empty() && id == *st.session.my_user_id.lock()) || st.session.peers.lock()->contains(id);
}

bool arrangement_frozen(SharedState& st) { return st.layout.compose_locked.load(); }

std::optional<std::string> local_layer_name(SharedState& st) {
    // A running share hides the stored layer name without changing it, so the old name is back in
    // force when the share ends.
    if (st.capture.share_on.load()) return std::string("game screen");
    return *st.capture.own_layer_name.lock();
}

namespace {

// The layer's kind decides when the layer is in the list; its name otherwise.
template <class F>
std::optional<std::string> by_layer_or_key(SharedState& st, std::string_view key, F&& id_of) {
    // id_of runs under the layer-list lock below, which works because the WireIds methods take no
    // locks. It gets either a LayerState or a bare key, hence the generic lambdas in the callers.
    const WireIds ids = wire_ids(st);
    {
        auto layers = st.layers.lock();
        for (const auto& l : *layers)
            if (l.name == key) return id_of(ids, l);
    }
    return id_of(ids, key);
}

}  // namespace

std::optional<std::string> wire_id_of_layer(SharedState& st, std::string_view key) {
    return by_layer_or_key(st, key, [](const WireIds& ids, const auto& k) { return ids.of(k); });
}

std::optional<std::string> sync_id_of_layer(SharedState& st, std::string_view key) {
    return by_layer_or_key(st, key, [](const WireIds& ids, const auto& k) { return ids.sync_id(k); });
}

std::optional<std::string> layer_key_of_wire_id(SharedState& st, std::string_view wire_id) {
    if (is_item_key(wire_id)) return std::string(wire_id);
    return wire_ids(st).key_of(wire_id);
}

// Two passes, so a preferred kind wins from further down the list: with "Camera 1" before "WGC
// monitor 0" the monitor is picked. Within a pass the list order decides.
std::optional<std::string> find_local_source_layer(const std::vector<LayerState>& layers) {
    for (const auto& l : layers)
        if (l.kind == LayerKind::avatar_image || l.kind == LayerKind::selected_source) return l.name;
    for (const auto& l : layers)
        if (is_own_source(l.kind)) return l.name;
    return std::nullopt;
}

}  // namespace mirun::app::layout
