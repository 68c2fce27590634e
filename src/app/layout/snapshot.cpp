/*
 * Packs the shared layout into one message for a single participant and unpacks such a message on
 * the other side. Building takes the recorded layout in mode B and the live layer list otherwise,
 * then filters the own layer's style. Sending adds the compose lock and the layer locks as
 * messages of their own. Applying first checks the sender, then takes mode, rectangles, styles and
 * order in turn before ending the joining state.
 */
#include "app/layout/snapshot.hpp"

#include <algorithm>

#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

Json rect_entry(NormRect r) {
    return Json{{"nx", f32_number(r.x)}, {"ny", f32_number(r.y)}, {"nw", f32_number(r.w)}, {"nh", f32_number(r.h)}};
}

}  // namespace

std::optional<LayoutSnapshot> build_layout_snapshot(SharedState& st) {
    const WireIds ids = wire_ids(st);
    if (ids.me.empty()) return std::nullopt;
    LayoutSnapshot snap;
    snap.layers = Json::object();
    if (st.layout.mode_b.load()) {
        auto lh = st.layout.layout_host.lock();
        // This walks the records rather than the layers, so an id whose layer has left is still
        // sent.
        for (const auto& [id, r] : lh->rects) {
            Json entry = rect_entry(r);
            if (auto p = lh->props.find(id); p != lh->props.end()) merge_json_objects(entry, p->second.get());
            snap.layers[id] = std::move(entry);
        }
        snap.order = lh->order;
    } else {
        auto layers = st.layers.lock();
        for (const auto& l : *layers) {
            auto id = ids.sync_id(l);
            // A layer without a wire id stays out of both the entries and the order.
            if (!id) continue;
            Json entry = rect_entry(l.rect);
            merge_json_objects(entry, style_props_of_layer(l));
            snap.layers[*id] = std::move(entry);
        }
        // The list runs back to front and the message front first, hence the reverse walk.
        for (auto it = layers->rbegin(); it != layers->rend(); ++it)
            if (auto id = ids.sync_id(*it)) snap.order.push_back(std::move(*id));
    }
    // Runs after both branches, so the own entry is filtered whether it came from the records or
    // the layers; while sharing, its look is neutralised too.
    if (auto own = snap.layers.find(ids.me); own != snap.layers.end()) {
        const bool sharing = st.capture.share_on.load();
        filter_shared_style(*own, "", false, sharing);
        if (sharing) neutralise_share_style(*own);
    }
    // Anything but exactly "self" goes out as "host", so a stored "Self" is sent as "host".
    snap.mode = st.layout.layout_host.lock()->mode == "self" ? "self" : "host";
    return snap;
}

void send_snapshot(SharedState& st, const std::string& to) {
    if (!is_host(st)) return;
    auto snap = build_layout_snapshot(st);
    if (!snap) return;
    const std::string me = *st.session.my_user_id.lock();
    if (!has_room_client(st)) return;
    send_room_json(st, Json{{"type", "snapshot"},
                            {"to", to},
                            {"hostId", me},
                            {"mode", snap->mode},
                            {"order", snap->order},
                            {"layers", std::move(snap->layers)}});
    base::log::info(kTarget, "snapshot 送信（レイアウト権威の配布） target={}", to);
    if (st.layout.compose_locked.load()) send_room_json(st, Json{{"type", "composelock"}, {"locked", true}, {"to", to}});
    // The snapshot carries places and looks but no locks: the newcomer hears those as the room did.
    std::vector<std::string> locked;
    {
        auto lh = st.layout.layout_host.lock();  // held while the map is walked
        for (const auto& [id, on] : lh->locks)
            if (on) locked.push_back(id);
    }
    if (locked.empty()) return;
    // Sorting gives the lock messages a fixed order, whatever order the map is walked in.
    std::sort(locked.begin(), locked.end());
    const std::string name = *st.session.my_name.lock();
    for (const auto& id : locked) {
        Json m = lock_message(id, name);
        m["to"] = to;
        send_room_json(st, m);
    }
}

void apply_snapshot(SharedState& st, const Json& m) {
    // A value of the wrong type counts as missing, so the string conversion can't throw on a
    // malformed field.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = m.find(key);
        if (it == m.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const std::string from = text("from").value_or("");
    const auto host = text("hostId");
    const auto mode = text("mode");
    base::log::info(kTarget, "layout: snapshot recv from={}{}{}", from, host ? " snap_host=" + *host : "",
                    mode ? " snap_mode=" + *mode : "");
    // Any member can name itself in a snapshot, so only the host this participant already knows
    // is heard: the room's host greets a newcomer with its claim before it sends the snapshot.
    if (!host || *host != from || !sender_is_host(st, from)) return;
    if (mode) st.layout.layout_host.lock()->mode = *mode;
    if (auto layers = m.find("layers"); layers != m.end() && layers->is_object()) {
        for (auto it = layers->begin(); it != layers->end(); ++it) {
            if (!room_has_had(st, it.key())) continue;
            // Rectangle and style are read apart: an entry whose rectangle can't be read, such as
            // one with a null width, still gives its style.
            if (auto r = read_nxywh(it.value())) set_shared_rect(st, it.key(), *r);
            apply_shared_style(st, it.key(), it.value());
        }
    }
    if (auto order = m.find("order"); order != m.end() && order->is_array())
        set_shared_order(st, known_order(st, *order));
    // exchange clears the flag as it reads it, so only the first accepted snapshot after joining
    // lifts the pending mark; a refused one has returned earlier and leaves both.
    if (st.session.joined_with_peers.exchange(false)) clear_layout_pending(st);
}

void clear_layout_pending(SharedState& st) { st.capture.layout_pending.lock()->reset(); }

}  // namespace mirun::app::layout
