/*
 * Puts people back at the places remembered for a room and sends the room what changed. The public
 * functions differ in where the memory comes from and whether the set of seen people is cleared
 * first; the work is done in place(). That marks new wire ids as seen and then, on the host only,
 * applies rectangle and style per person, then the stacking order, then sends. The shared
 * restore_seen set gives each person one attempt until restore_room_layout clears it.
 */
#include "app/layout/restore.hpp"

#include <algorithm>
#include <functional>

#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/placement.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

struct Candidate {
    std::string name;
    NormRect rect;
    std::string wire_id;
};

struct Restored {
    std::string wire_id;
    NormRect rect;
    Json style;
};

std::optional<NormRect> remembered_rect(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    return read_nxywh(entry);
}

// The memory comes through a callback so that it is loaded only once there is someone new and this
// side is the host.
void place(SharedState& st, const std::function<std::optional<LayoutMemory>()>& memory_of) {
    const WireIds ids = wire_ids(st);
    std::vector<Candidate> candidates;
    {
        auto layers = st.layers.lock();
        for (const auto& l : *layers)
            if (auto id = ids.of(l)) candidates.push_back({l.name, l.rect, std::move(*id)});
    }
    // Under the compose lock nobody is seen yet: they are put back when it lifts.
    if (arrangement_frozen(st)) return;
    std::vector<NormRect> occupied;
    // Points into candidates, which must not grow or be reordered from here on.
    std::vector<const Candidate*> fresh;
    {
        auto lh = st.layout.layout_host.lock();
        for (const auto& c : candidates) {
            // Marked as seen before the host test, so someone who becomes host later does not pull
            // people who are already there to old places. Layers seen earlier count as occupied
            // where they stand.
            if (lh->restore_seen.insert(c.wire_id).second) fresh.push_back(&c);
            else occupied.push_back(c.rect);
        }
    }
    if (fresh.empty() || !is_host(st)) return;
    const auto memory = memory_of();
    if (!memory) return;
    std::vector<Restored> restored;
    for (const Candidate* c : fresh) {
        auto entry = memory->people.find(c->wire_id);
        if (entry == memory->people.end()) continue;
        const auto rect = remembered_rect(*entry);
        if (!rect) continue;
        // occupied also holds the places restored earlier in this loop, so of two remembered
        // places that collide, the first in layer order wins.
        if (std::any_of(occupied.begin(), occupied.end(), [&](NormRect o) { return overlaps_too_much(*rect, o); }))
            continue;
        Json style = *entry;
        // Whatever remains of the entry without the four place keys is the style.
        for (const char* k : {"nx", "ny", "nw", "nh"}) style.erase(k);
        set_shared_rect(st, c->wire_id, *rect);
        apply_shared_style(st, c->wire_id, style);
        {
            auto layers = st.layers.lock();
            // Looked up again by name, since the layers lock was released after the candidates
            // were copied and positions may have shifted.
            if (auto idx = find_layer_index(*layers, c->name)) (*layers)[*idx].nat_sized = true;
        }
        st.layout.layout_host.lock()->placed.insert(c->wire_id);
        occupied.push_back(*rect);
        restored.push_back({c->wire_id, *rect, std::move(style)});
    }
    if (restored.empty()) return;
    std::vector<std::string> current;
    {
        auto layers = st.layers.lock();
        // Walked from last to first: layers run from back to front, while the remembered order
        // starts at the front.
        for (auto it = layers->rbegin(); it != layers->rend(); ++it)
            if (auto id = ids.of(*it)) current.push_back(std::move(*id));
    }
    const auto order = reorder_known_ids(current, memory->order);
    const bool order_changed = order != current;
    if (order_changed) set_shared_order(st, order);
    base::log::info(kTarget, "前回の場所へ戻した（人ごと） n={}", restored.size());
    if (!has_room_client(st)) return;
    Json positions = Json::array();
    for (const auto& r : restored) {
        if (!r.style.empty())
            send_room_json(st, Json{{"type", "op"}, {"action", "style"}, {"target", r.wire_id}, {"props", r.style}});
        positions.push_back(rect_position(r.wire_id, r.rect));
    }
    send_room_json(st, Json{{"type", "layout"}, {"positions", positions}});
    if (order_changed) send_room_json(st, Json{{"type", "op"}, {"action", "zorder"}, {"order", order}});
}

}  // namespace

bool overlaps_too_much(NormRect r, NormRect o) {
    const float ow = std::min(r.x + r.w, o.x + o.w) - std::max(r.x, o.x);
    const float oh = std::min(r.y + r.h, o.y + o.h) - std::max(r.y, o.y);
    // Both signs are tested because two negative extents multiply to a positive area. Two 0.2
    // squares at (0, 0) and (0.5, 0.5) give -0.3 by -0.3, or 0.09, well above the limit of 0.024.
    return ow > 0 && oh > 0 && ow * oh > 0.6f * std::min(r.w * r.h, o.w * o.h);
}

void place_remembered_layers(SharedState& st, const std::optional<LayoutMemory>& loaded) {
    place(st, [&] { return loaded; });
}

void place_remembered_layers(SharedState& st) {
    place(st, [&]() -> std::optional<LayoutMemory> {
        const auto room = current_room(st);
        if (!room) return std::nullopt;
        return load_layout_memory(*room);
    });
}

void restore_room_layout(SharedState& st) {
    // Makes everyone new again, so that the whole room gets another attempt.
    st.layout.layout_host.lock()->restore_seen.clear();
    std::optional<LayoutMemory> memory;
    if (const auto room = current_room(st)) memory = load_layout_memory(*room);
    if (memory && is_host(st)) {
        if (auto nc = memory->room.find("namecard"); nc != memory->room.end()) {
            if (auto settings = parse_namecard_settings(nc->dump())) {
                if (st.layout.mode_b.load()) *st.layout.a_namecard.lock() = *settings;
                else *st.layout.namecard.lock() = *settings;
            }
        }
    }
    if (!st.layout.mode_b.load()) place_remembered_layers(st, memory);
}

void restore_own_layer_place(SharedState& st, const std::string& name) {
    if (st.layout.mode_b.load()) return;
    apply_shared_layout_to_layer(st, name);
    // Read again, as the mode may have changed while the shared layout was being applied.
    if (st.layout.mode_b.load()) return;
    place_remembered_layers(st);
}

}  // namespace mirun::app::layout
