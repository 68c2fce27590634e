/*
 * Switches the layer list between the shared view and the personal one and changes the personal
 * settings. Entering sets the shared looks, order and name card aside in the a_ fields, then
 * brings back the b_ fields or lays out by the template; leaving stores the personal view first
 * and then rebuilds the shared one, with the layout host's values on top. The setters write app_b,
 * and those that affect placement go through retemplate_b. Where a function needs both the layers
 * lock and a lock on set-aside looks or the shared order, it takes layers first.
 */
#include "app/arrangement/mode_b.hpp"

#include <algorithm>
#include <optional>

#include "app/arrangement/b_templates.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"

namespace mirun::app::arrangement {

namespace {

// Returns a copy, so the app_b lock is already released when the caller passes the name to
// retemplate_b.
std::string b_template(SharedState& st) { return st.layout.app_b.lock()->template_name; }

// Clearing first drops the looks of layers that have gone; if two layers share a name, the later
// one's look is kept.
void take_looks(std::vector<LayerState>& layers, Map<std::string, LayerVisual>& into) {
    into.clear();
    for (const auto& l : layers) into[l.name] = visual_from_layer(l);
}

// The first layer of each name in the order's turn (a "__break__" names none), then the others
// as they stood.
void reorder_by(std::vector<LayerState>& layers, const std::vector<std::string>& order) {
    // Layers x, y, z with the order z, break, x come out as z, x, y.
    std::vector<LayerState> rest = std::move(layers), out;
    out.reserve(rest.size());
    for (const auto& key : order) {
        auto it = std::find_if(rest.begin(), rest.end(), [&](const LayerState& l) { return l.name == key; });
        if (it == rest.end()) continue;
        out.push_back(std::move(*it));
        // Erasing the moved layer keeps a name repeated in the order from matching its emptied
        // remains.
        rest.erase(it);
    }
    for (auto& l : rest) out.push_back(std::move(l));
    layers = std::move(out);
}

// A layer that joined after the shared look was set aside gets the default look.
void give_shared_look(LayerState& l, const Map<std::string, LayerVisual>& shared) {
    if (auto v = shared.find(l.name); v != shared.end())
        apply_visual_to_layer(l, v->second);
    else
        reset_layer_visual(l);
    // Set whatever the look holds, since update_b_self_visibility may have hidden this layer
    // during mode B.
    l.visible = true;
}

// The shared view must be set aside before anything personal touches the layers, or leaving would
// bring back personal looks.
std::expected<void, std::string> enter(SharedState& st) {
    {
        auto layers = st.layers.lock();
        take_looks(*layers, *st.layout.a_visuals.lock());
        auto order = st.layout.a_order.lock();
        order->clear();
        for (const auto& l : *layers) order->push_back(l.name);
    }
    st.layout.a_namecard.set(st.layout.namecard.snapshot());
    // Without a stored personal name card, the shared one stays in force as the starting point.
    if (auto mine = st.layout.b_namecard.snapshot()) st.layout.namecard.set(*mine);
    const auto personal = st.layout.b_visuals.snapshot();
    std::expected<void, std::string> saved;
    // No personal looks means there is nothing to restore, so the template places everyone.
    // Otherwise the stored looks come back, and the template runs without reset only if some layer
    // has no look yet, which leaves the known layers where they were.
    if (personal.empty()) {
        saved = retemplate_b(st, b_template(st), true);
    } else {
        apply_b_visuals(st);
        bool newcomer = false;
        for (const auto& l : *st.layers.lock()) newcomer = newcomer || !personal.contains(l.name);
        if (newcomer) saved = retemplate_b(st, b_template(st), false);
    }
    update_b_self_visibility(st);
    return saved;
}

// The order of steps matters: the personal looks and name card are stored before the shared ones
// overwrite them. Each layer then gets its set-aside look first and the host's rectangle, style
// and lock second, so changes the host made during mode B win over the older look.
void leave(SharedState& st) {
    snapshot_b_visuals(st);
    st.layout.b_namecard.set(st.layout.namecard.snapshot());
    // The exchange empties a_namecard, so the set-aside style is used once.
    if (auto shared = std::exchange(*st.layout.a_namecard.lock(), std::nullopt)) st.layout.namecard.set(*shared);
    std::vector<std::string> names;
    for (const auto& l : *st.layers.lock()) names.push_back(l.name);
    // Ids are looked up before the layers lock is taken again, because wire_id_of_layer works on
    // the whole state.
    std::vector<std::pair<std::string, std::optional<std::string>>> ids;
    for (auto& n : names) {
        auto id = layout::wire_id_of_layer(st, n);
        ids.emplace_back(std::move(n), std::move(id));
    }
    decltype(LayoutHostState::rects) rects;
    decltype(LayoutHostState::props) props;
    decltype(LayoutHostState::locks) locks;
    {
        // Copies are taken so that the layout host lock and the layers lock are not held together.
        auto lh = st.layout.layout_host.lock();
        rects = lh->rects, props = lh->props, locks = lh->locks;
    }
    {
        auto layers = st.layers.lock();
        // Layers that came during mode B stay on top, where the shared layout adds them.
        reorder_by(*layers, *st.layout.a_order.lock());
        auto shared_looks = st.layout.a_visuals.lock();
        for (auto& l : *layers) {
            give_shared_look(l, *shared_looks);
            auto pair = std::find_if(ids.begin(), ids.end(), [&](const auto& p) { return p.first == l.name; });
            // A layer without a wire id has no host values to look up and keeps the look just
            // given.
            if (pair == ids.end() || !pair->second) continue;
            const std::string& id = *pair->second;
            if (auto r = rects.find(id); r != rects.end()) l.rect = r->second;
            if (auto p = props.find(id); p != props.end()) layout::apply_style_props(l, p->second.get());
            if (auto k = locks.find(id); k != locks.end()) l.locked = k->second;
        }
    }
    // Called after the layers lock is released, since it is given the whole state to work on.
    layout::apply_z_order_to_layers(st);
}

}  // namespace

std::expected<void, std::string> switch_mode_b(SharedState& st, bool on) {
    // The exchange sets the flag and tells the old value in one step, so a repeated switch does
    // nothing. The flag already has its new value while enter or leave runs, and a failed save
    // does not turn it back.
    if (st.layout.mode_b.exchange(on) == on) return {};
    if (on) return enter(st);
    leave(st);
    return {};
}

// A layer without a stored look keeps its present one and lands behind the ordered names in the
// list. An empty order leaves the list as it stands.
void apply_b_visuals(SharedState& st) {
    const auto visuals = st.layout.b_visuals.snapshot();
    const auto order = st.layout.b_order.snapshot();
    auto layers = st.layers.lock();
    for (auto& l : *layers)
        if (auto v = visuals.find(l.name); v != visuals.end()) apply_visual_to_layer(l, v->second);
    if (!order.empty()) reorder_by(*layers, order);
}

// Makes the current layers the stored personal view. Looks are replaced whole; the order is
// rebuilt from the layer names with its breaks kept.
void snapshot_b_visuals(SharedState& st) {
    std::vector<std::string> names;
    {
        auto layers = st.layers.lock();
        auto visuals = st.layout.b_visuals.lock();
        take_looks(*layers, *visuals);
        for (const auto& l : *layers) names.push_back(l.name);
    }
    auto order = st.layout.b_order.lock();
    // Groups keep their sizes by position while the keys follow the current layer order.
    std::vector<size_t> sizes{0};
    for (const auto& e : *order) {
        if (e == kBreak)
            sizes.push_back(0);
        else
            ++sizes.back();
    }
    size_t total = 0;
    for (size_t s : sizes) total += s;
    if (total < names.size()) sizes.back() += names.size() - total;
    std::vector<std::string> out;
    size_t next = 0;
    for (size_t g = 0; g < sizes.size(); ++g) {
        if (g > 0) out.emplace_back(kBreak);
        for (size_t i = 0; i < sizes[g] && next < names.size(); ++i) out.push_back(names[next++]);
    }
    while (next < names.size()) out.push_back(names[next++]);
    *order = std::move(out);
}

// Does not look at mode_b itself; the callers here run it only while the mode is on. The game
// screen follows show_self only while sharing, and with neither a share nor an own layer there is
// nothing to change.
void update_b_self_visibility(SharedState& st) {
    const bool show = st.layout.app_b.lock()->show_self;
    const bool sharing = st.capture.share_on.load();
    const auto own = st.capture.own_layer_name.snapshot();
    if (!sharing && !own) return;
    auto layers = st.layers.lock();
    for (auto& l : *layers)
        if ((own && l.name == *own) || (sharing && l.name == kGameScreenLayer)) l.visible = show;
}

void reset_layer_visual(LayerState& l) {
    LayerVisual v;
    v.rect = l.rect;
    // The top trim goes back to the layer's own base_trim_top, not to zero.
    v.trim = {l.base_trim_top, 0, 0, 0};
    apply_visual_to_layer(l, v);
}

// Without reset the layers that have a personal place stay put and only the newcomer is given a
// slot. Outside mode B this does nothing.
void on_b_layer_added(SharedState& st) {
    // Only the template's name is saved, and it does not change here; a failure is logged.
    if (st.layout.mode_b.load()) (void)retemplate_b(st, b_template(st), false);
}

// appearance.json is written whole from the state each time, so the last save's answer is the one
// that tells whether the file holds what is in force.
std::expected<void, std::string> set_show_self(SharedState& st, bool visible) {
    // Stored before the layout runs, because show_self decides whether the own layer gets a slot.
    st.layout.app_b.lock()->show_self = visible;
    if (st.layout.mode_b.load()) {
        (void)retemplate_b(st, b_template(st), true);
        update_b_self_visibility(st);
    }
    return save_appearance(st);
}

// The break ends the current group, so the next name added starts a new one. Outside mode B only
// the order grows.
std::expected<void, std::string> add_b_break(SharedState& st) {
    st.layout.b_order.lock()->emplace_back(kBreak);
    if (st.layout.mode_b.load()) return retemplate_b(st, b_template(st), true);
    return {};
}

std::expected<void, std::string> set_b_appearance(SharedState& st, float circle_size, float circle_gap, MaskShape shape) {
    {
        // The block releases app_b before b_template locks it again. A size of 2.0 becomes 1.0 and
        // a gap of -1.0 becomes -0.5; a negative gap makes neighbours overlap.
        auto b = st.layout.app_b.lock();
        b->circle_size = std::clamp(circle_size, 0.05f, 1.0f);
        b->circle_gap = std::clamp(circle_gap, -0.5f, 0.4f);
        b->shape = shape;
    }
    return retemplate_b(st, b_template(st), true);
}

// Widths of 45 and -3 become 30 and 0. The stored looks in b_visuals catch up at the next
// snapshot, at the latest on leaving.
std::expected<void, std::string> set_b_global_border(SharedState& st, float width) {
    const float w = std::clamp(width, 0.0f, 30.0f);
    st.layout.app_b.lock()->border_width = w;
    for (auto& l : *st.layers.lock()) l.border_width = w;
    return save_appearance(st);
}

// Changes masks but no rectangles; set_b_appearance is the setter that also lays out again.
std::expected<void, std::string> set_b_global_shape(SharedState& st, MaskShape shape) {
    st.layout.app_b.lock()->shape = shape;
    for (auto& l : *st.layers.lock()) l.mask = shape;
    return save_appearance(st);
}

std::expected<void, std::string> copy_a_main_to_b(SharedState& st) {
    if (!st.layout.mode_b.load()) return {};
    const ModeBSettings a = st.layout.app_a.snapshot();
    // Templates that pack slots need a personal counterpart: talk, selfV and selfH keep their
    // names, while circle, square and rect169 become selfH. For other names, such as share_grid,
    // the personal name is empty, which yields no slots, so the copied places stand.
    const bool packing = a.template_name == "talk" || a.template_name == "selfV" || a.template_name == "selfH" ||
                         a.template_name == "circle" || a.template_name == "square" || a.template_name == "rect169";
    std::string personal_template;
    if (a.template_name == "talk" || a.template_name == "selfV")
        personal_template = a.template_name;
    else if (packing)
        personal_template = "selfH";
    {
        auto b = st.layout.app_b.lock();
        b->circle_size = a.circle_size;
        b->circle_gap = a.circle_gap;
        b->border_width = a.border_width;
        b->shape = a.shape;
        b->show_self = false;
        b->template_name = personal_template;
    }
    // A copy, not an exchange: leave still needs the set-aside style.
    if (auto shared = st.layout.a_namecard.snapshot()) st.layout.namecard.set(*shared);
    {
        auto layers = st.layers.lock();
        auto looks = st.layout.a_visuals.lock();
        for (auto& l : *layers) {
            give_shared_look(l, *looks);
        }
    }
    if (packing) {
        (void)retemplate_b(st, personal_template, true);
    } else {
        // The layout host lock lasts only for this copy and is gone before layers is locked.
        const std::vector<std::string> z = st.layout.layout_host.lock()->order;
        if (!z.empty()) {
            // The shared z-order is front first; the layer list is drawn back to front.
            std::vector<std::string> keys;
            for (auto it = z.rbegin(); it != z.rend(); ++it)
                if (auto key = layout::layer_key_of_wire_id(st, *it)) keys.push_back(std::move(*key));
            auto layers = st.layers.lock();
            std::vector<LayerState> rest = std::move(*layers), out;
            std::vector<LayerState> named;
            std::erase_if(rest, [&](LayerState& l) {
                if (std::find(keys.begin(), keys.end(), l.name) == keys.end()) return false;
                named.push_back(std::move(l));
                return true;
            });
            // Layers the shared order does not name go to the back in their old order, and the
            // named ones follow on top.
            out = std::move(rest);
            for (const auto& k : keys) {
                auto it = std::find_if(named.begin(), named.end(), [&](const LayerState& l) { return l.name == k; });
                if (it == named.end()) continue;
                out.push_back(std::move(*it));
                named.erase(it);
            }
            // Layers left over because they share a name with one already placed are still kept,
            // on top.
            for (auto& l : named) out.push_back(std::move(l));
            *layers = std::move(out);
        }
        // The shared look may have chroma off, so it is turned on here, before the snapshot stores
        // the looks.
        for (auto& l : *st.layers.lock())
            if (l.kind == LayerKind::peer && !l.share_recv) l.chroma = true;
        // give_shared_look made each layer visible, so the own layer has to be hidden again.
        update_b_self_visibility(st);
        snapshot_b_visuals(st);
    }
    return save_appearance(st);
}

}  // namespace mirun::app::arrangement
