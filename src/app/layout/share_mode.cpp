/*
 * Carries the own picture's place, lock and name card to whichever layer now shows it, and fits
 * frame widths once to their picture's aspect. The switch reads the shared records first, then
 * changes the layers under one hold of the list. The fit measures under that lock, releases it,
 * and finds each layer again by name before writing. nat_sized links the two: a layer given a
 * place by the switch counts as fitted.
 */
#include "app/layout/share_mode.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

// std::clamp hands NaN back, so it is caught first. With 0.45 as the cap, two opposite trims still
// leave about a tenth of the picture.
float clamp_trim(float v) { return std::isnan(v) ? 0.f : std::clamp(v, 0.f, 0.45f); }

// The pointer reaches into the vector, so it is good only while the caller holds the lock and adds
// or removes no layer.
LayerState* find(std::vector<LayerState>& layers, const std::string& name) {
    auto it = std::find_if(layers.begin(), layers.end(), [&](const LayerState& l) { return l.name == name; });
    return it == layers.end() ? nullptr : &*it;
}

}  // namespace

void apply_share_mode(SharedState& st) {
    if (st.layout.mode_b.load()) return;
    auto n = local_layer_name(st);
    if (!n) return;
    {
        auto layers = st.layers.lock();
        if (!find(*layers, *n)) n = find_local_source_layer(*layers);
    }
    if (!n) return;
    auto wire = wire_id_of_layer(st, *n);
    // A layer without a wire id stands under the own user id; while that is empty too, nothing is
    // changed.
    if (!wire) wire = *st.session.my_user_id.lock();
    if (wire->empty()) return;
    std::optional<NormRect> place;
    std::optional<bool> lock;
    {
        auto lh = st.layout.layout_host.lock();
        if (auto it = lh->rects.find(*wire); it != lh->rects.end()) place = it->second;
        if (auto it = lh->locks.find(*wire); it != lh->locks.end()) lock = it->second;
    }
    const auto source = *st.capture.own_layer_name.lock();
    const auto entry = *st.capture.entry_identity.lock();
    auto layers = st.layers.lock();
    // Without a shared place the new own layer takes the frame of the one it replaces.
    if (!place && source && *source != *n)
        if (const LayerState* old = find(*layers, *source)) place = old->rect;
    LayerState* own = find(*layers, *n);
    if (!own) return;
    if (place) {
        own->rect = *place;
        own->nat_sized = true;
    }
    if (lock) own->locked = *lock;

    // Only the own layer shows the name card.
    std::vector<LayerState*> others;
    for (const std::string& name : {std::string("game screen"), source.value_or("")})
        if (name != *n && !name.empty())
            if (LayerState* l = find(*layers, name)) others.push_back(l);
    // A card already on the own layer stays. Otherwise the first other layer with a name gives its
    // card, then the entry identity; with neither, the function ends before any card is cleared.
    if (own->display_name.empty()) {
        std::optional<std::pair<std::string, std::string>> card;
        for (const LayerState* l : others)
            if (!l->display_name.empty()) {
                card = {l->display_name, l->title};
                break;
            }
        if (!card && entry) card = {entry->name, entry->title};
        if (!card) return;
        own->display_name = card->first;
        own->title = card->second;
    }
    for (LayerState* l : others) {
        l->display_name.clear();
        l->title.clear();
    }
}

void fit_frame_to_source_aspect(SharedState& st) {
    // Under the compose lock the fit waits: the frame is fitted once the lock is off.
    if (st.layout.mode_b.load() || arrangement_frozen(st)) return;
    const CanvasSize canvas = canvas_size();
    const float cw = float(canvas.width), ch = float(canvas.height);
    struct Candidate {
        std::string name;
        LayerKind kind;
        NormRect fitted;
    };
    std::vector<Candidate> candidates;
    {
        auto layers = st.layers.lock();
        for (const auto& l : *layers) {
            // Layers passed over here keep nat_sized as it was, so one whose size is still 0 is
            // tried again on a later call.
            if (l.nat_sized || l.mask != MaskShape::none || l.src_w == 0 || l.src_h == 0) continue;
            const float vis_w = (1 - clamp_trim(l.trim[2]) - clamp_trim(l.trim[3])) * float(l.src_w);
            const float vis_h = (1 - clamp_trim(l.trim[0]) - clamp_trim(l.trim[1])) * float(l.src_h);
            if (!(vis_w >= 1 && vis_h >= 1)) continue;
            NormRect fitted = l.rect;
            // The height stays and the width follows: 1920x1080 at height 0.5 on a 1280x720 canvas
            // gives 16/9 * 360 / 1280 = 0.5. The floor is one canvas pixel.
            fitted.w = std::fmax((vis_w / vis_h) * (ch * l.rect.h) / cw, 1 / cw);
            candidates.push_back({l.name, l.kind, fitted});
        }
    }
    if (candidates.empty()) return;
    const bool host_places = is_host(st) && st.layout.layout_host.lock()->mode != "self";
    for (const auto& c : candidates) {
        const auto wire = wire_id_of_layer(st, c.name);
        const bool shared = wire && st.layout.layout_host.lock()->rects.contains(*wire);
        std::optional<NormRect> share;
        {
            auto layers = st.layers.lock();
            LayerState* l = find(*layers, c.name);
            if (!l) continue;
            // Set even when the shared layout holds the place, so the layer is not measured again.
            l->nat_sized = true;
            if (shared) continue;  // the shared layout places this layer
            if (std::fabs((c.fitted.w - l->rect.w) * cw) > 1) {
                l->rect = c.fitted;
                share = c.fitted;
                base::log::debug("mirun_app::layout_sync", "枠をソース比へ合わせた（Web 版パリティ） name={} w={}", c.name,
                                 c.fitted.w);
            } else if (host_places && c.kind == LayerKind::peer) {
                // The frame already fits within a pixel, but the host still publishes a peer's
                // frame so the shared layout gets a place for it.
                share = l->rect;
            }
        }
        if (share && wire) {
            set_shared_rect(st, *wire, *share);
            send_layer_rect(st, c.name, *share);
        }
    }
}

}  // namespace mirun::app::layout
