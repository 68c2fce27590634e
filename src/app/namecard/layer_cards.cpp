/*
 * Decides which layers show a name card in a frame and gathers their bitmaps, rasterising when a
 * layer's key differs from the one cached under its name. The key joins the texts, the style and a
 * coarse width. During a share, the user's own capture layers are skipped and a nameless game
 * screen borrows their text. A separate calculation finds where the fitted picture lies inside a
 * layer's rectangle, for placing the card.
 */
#include "app/namecard/layer_cards.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace mirun::app {
namespace {

// Own capture layers give up their card to the game screen while it is shared.
bool keeps_card_in_share(const LayerState& l) {
    return l.kind == LayerKind::game_screen || l.kind == LayerKind::peer || l.kind == LayerKind::image ||
           l.kind == LayerKind::item;
}

}  // namespace

NormRect namecard_anchor(const LayerState& l, uint32_t W, uint32_t H) {
    if (l.mask != MaskShape::none || l.src_w == 0 || l.src_h == 0 || W == 0 || H == 0) return l.rect;
    // Opposite trims capped at 0.45 still leave a tenth of the picture, so the window cannot
    // shrink to nothing or turn negative.
    const auto trim = [&](size_t i) { return std::clamp(l.trim[i], 0.0f, 0.45f); };
    // The source window the layer shows, in the source's pixels, as the drawing rule takes it.
    const float ww = (1 - trim(2) - trim(3)) * static_cast<float>(l.src_w) / std::max(l.src_rect[2], 0.0001f);
    const float wh = (1 - trim(0) - trim(1)) * static_cast<float>(l.src_h) / std::max(l.src_rect[3], 0.0001f);
    const float fw = l.rect.w * static_cast<float>(W), fh = l.rect.h * static_cast<float>(H);
    // Written as negated comparisons so that NaN also falls back to the plain rectangle.
    if (!(ww >= 1) || !(wh >= 1) || !(fw >= 1) || !(fh >= 1)) return l.rect;
    const float sa = ww / wh, asp = fw / fh;
    NormRect r = l.rect;
    // A 640 x 360 picture in a 192 x 648 rectangle has sa 1.78 and asp 0.30: the height becomes
    // 108 px and the top moves down by 270.
    if (asp > sa) {
        r.w = fh * sa / static_cast<float>(W);
        r.x += (l.rect.w - r.w) / 2;
    } else if (asp < sa) {
        r.h = fw / sa / static_cast<float>(H);
        r.y += (l.rect.h - r.h) / 2;
    }
    return r;
}

int32_t namecard_width_bucket(float w) {
    const double b = std::round(static_cast<double>(w) * 0.25);
    if (!(b > 0)) return 0;
    // Checked before the cast, because converting an out-of-range double to an integer is
    // undefined.
    if (b >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(b);
}

std::unordered_map<std::string, NamecardBitmap> render_namecards(const std::vector<LayerState>& layers,
                                                                 const NamecardSettings& s,
                                                                 const NamecardRasterizer* rasterizer,
                                                                 NamecardCache& cache, bool share_on,
                                                                 uint32_t canvas_width, NamecardPath path) {
    std::unordered_map<std::string, NamecardBitmap> out;
    if (!rasterizer) return out;
    bool share = share_on;
    if (share && path == NamecardPath::cpu) {
        share = false;
        for (const auto& l : layers) share |= l.kind == LayerKind::game_screen;
    }
    const LayerState* own_source = nullptr;
    if (share)
        for (const auto& l : layers)
            if (!keeps_card_in_share(l) && !l.display_name.empty()) {
                own_source = &l;
                break;
            }
    std::unordered_set<std::string> names;
    for (const auto& l : layers) names.insert(l.name);
    // Hidden layers are still in names, so their entries survive until the layer itself is gone.
    std::erase_if(cache.entries, [&](const auto& e) { return !names.contains(e.first); });

    for (const auto& l : layers) {
        if (!l.visible) continue;
        if (share && !keeps_card_in_share(l)) continue;
        // Exact matches: a timing other than "off" or "speak" shows the card at all times.
        if (s.timing == "off" || (s.timing == "speak" && !l.speaking)) continue;
        const float width_px = l.rect.w * static_cast<float>(canvas_width);
        NamecardKey key{l.display_name, l.title, s, namecard_width_bucket(width_px)};
        if (l.kind == LayerKind::game_screen && l.display_name.empty() && own_source) {
            key.name = own_source->display_name;
            key.title = own_source->title;
        }
        auto it = cache.entries.find(l.name);
        if (it == cache.entries.end() || !(it->second.key == key)) {
            ++cache.renders;
            // Takes the exact width while the key holds the bucket, so later widths in that bucket
            // reuse this box.
            auto card = render_namecard(*rasterizer, key.name, key.title, s, width_px);
            if (card || path == NamecardPath::cpu)
                it = cache.entries.insert_or_assign(l.name, NamecardCache::Entry{std::move(key), std::move(card)}).first;
            else {
                // Dropping the entry also drops the old card, so outdated text is not shown while
                // the render is retried.
                if (it != cache.entries.end()) cache.entries.erase(it);
                continue;
            }
        }
        if (it->second.card) out.emplace(l.name, *it->second.card);
    }
    return out;
}

}  // namespace mirun::app
