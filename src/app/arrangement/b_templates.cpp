/*
 * Works out where each layer sits in a personal-arrangement template and puts the result on the
 * layers. retemplate_b is the path through it: it stores the template name, tidies the personal
 * order against the present layers, splits it into groups at the breaks, and has b_template_slots
 * turn the groups into rectangles in fractions of the canvas. It then updates and sorts the layers
 * and finally records their look in b_visuals. Those records decide the next call, which keeps
 * recorded places unless it is told to reset.
 */
#include "app/arrangement/b_templates.hpp"

#include <algorithm>
#include <optional>

#include "app/arrangement/mode_b.hpp"
#include "app/layers/canvas.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"

namespace mirun::app::arrangement {

namespace {

// In canvas pixels; one_row divides it by the width or height to get a fraction.
constexpr float kMarginPx = 50.0f;
constexpr float k169 = 1.7777778f;
constexpr size_t kMaxShareSlots = 4;

bool is_break(std::string_view e) { return e == kBreak; }

// Drops the group borders: a break in the order matters only to self_grid, while the other
// templates see one list.
std::vector<std::string> joined(const Groups& groups) {
    std::vector<std::string> out;
    for (const auto& g : groups) out.insert(out.end(), g.begin(), g.end());
    return out;
}

// circle_size is a fraction of the canvas height and circle_gap one of the shorter side. On 1920 x
// 1080 with size 0.2 and gap 0.02, h is 0.2 and w is 0.1125, both 216 px; gx is 0.01125 and gy
// 0.02, both 21.6 px.
void self_grid(const Groups& groups, const SlotInputs& in, bool rows, Slots& out) {
    const float f = in.shape == MaskShape::rect169 ? k169 : 1.0f;
    const float m = std::min(in.width, in.height);
    const float w = f * in.circle_size * in.height / in.width, h = in.circle_size;
    const float gx = in.circle_gap * m / in.width, gy = in.circle_gap * m / in.height;
    // A negative gap makes tiles overlap, but the grid still starts inside the canvas.
    const float x0 = std::max(gx, 0.0f), y0 = std::max(gy, 0.0f);
    for (size_t i = 0; i < groups.size(); ++i)
        for (size_t j = 0; j < groups[i].size(); ++j) {
            // With rows set, a group is a row and its members run to the right; otherwise it is a
            // column and they run down. Nothing wraps or shrinks, so a long group can run past
            // 1.0.
            const float a = static_cast<float>(rows ? j : i), b = static_cast<float>(rows ? i : j);
            out[groups[i][j]] = NormRect{x0 + a * (w + gx), y0 + b * (h + gy), w, h};
        }
}

void one_row(const Groups& groups, const SlotInputs& in, bool wide, Slots& out) {
    const auto list = joined(groups);
    const float W = in.width, H = in.height, m = std::min(W, H);
    float p = in.circle_size * H / W;
    float ws = wide ? k169 * in.circle_size * H / W : p;
    float h = in.circle_size;
    float gap = in.circle_gap * m / W;
    // The margin gives way when a tile leaves less room than 50 px, down to zero for a tile as
    // wide as the canvas.
    const float mx = std::min(kMarginPx / W, std::max(1.0f - ws, 0.0f));
    // The empty list is handled apart because size() - 1 would wrap around.
    const float n1 = static_cast<float>(list.empty() ? 0 : list.size() - 1);
    const float e = (p + gap) * n1 + mx + ws;
    if (e > 1.0f) {
        // e is the right edge of the last tile. Scaling everything but the margin by c brings that
        // edge to 1.0: eight square tiles 0.1406 wide without a gap, after a margin of 0.026, span
        // 1.125, so c is about 0.866 and they end at the canvas edge.
        const float c = (1.0f - mx) / (e - mx);
        h *= c, p *= c, ws *= c, gap *= c;
    }
    // Worked out after the shrinking, since a lower tile can leave room for more margin.
    const float my = std::min(kMarginPx / H, std::max(1.0f - h, 0.0f));
    for (size_t i = 0; i < list.size(); ++i) out[list[i]] = NormRect{mx + static_cast<float>(i) * (p + gap), my, ws, h};
}

void share_cells(const Groups& groups, const SlotInputs& in, bool grid, Slots& out) {
    const auto list = joined(groups);
    // At least 1, so an empty list does not divide by zero below. Layers after the fourth get no
    // slot.
    const size_t count = list.empty() ? 1 : std::min(list.size(), kMaxShareSlots);
    const size_t cols = grid ? (count < 2 ? 1 : 2) : count;
    const size_t rows = grid ? cols : 1;
    const float cw = in.width / static_cast<float>(cols), ch = in.height / static_cast<float>(rows);
    float sw, sh;
    // Fits the largest 16:9 area into the cell and centres it. Two shares side by side on 1920 x
    // 1080 have cells of 960 x 1080, so each is 960 x 540 with oy at 0.25.
    if (cw / ch > k169)
        sw = 16.0f * ch / 9.0f, sh = ch;
    else
        sw = cw, sh = cw * 9.0f * 0.0625f;
    const float w = sw / in.width, h = sh / in.height;
    const float ox = (1.0f / static_cast<float>(cols) - w) * 0.5f, oy = (1.0f / static_cast<float>(rows) - h) * 0.5f;
    for (size_t k = 0; k < count && k < list.size(); ++k)
        out[list[k]] = NormRect{static_cast<float>(k % cols) / static_cast<float>(cols) + ox,
                                static_cast<float>(k / cols) / static_cast<float>(rows) + oy, w, h};
}

// The personal order's entries moved to the front of the list, the rest behind in their order.
std::vector<LayerState> in_order(std::vector<LayerState> layers, const std::vector<std::string>& order) {
    std::vector<LayerState> out;
    out.reserve(layers.size());
    // Tested before the name, so a layer that has already been moved out is not looked at again.
    std::vector<bool> taken(layers.size(), false);
    for (const auto& key : order) {
        if (is_break(key)) continue;
        for (size_t i = 0; i < layers.size(); ++i)
            if (!taken[i] && layers[i].name == key) {
                taken[i] = true;
                out.push_back(std::move(layers[i]));
                break;
            }
    }
    for (size_t i = 0; i < layers.size(); ++i)
        if (!taken[i]) out.push_back(std::move(layers[i]));
    return out;
}

}  // namespace

// Breaks stay even when the names around them go, which can leave several in a row;
// normalise_b_order clears those up.
void prune_b_order(std::vector<std::string>& order, const std::vector<std::string>& names) {
    std::erase_if(order, [&](const std::string& e) {
        return !is_break(e) && std::find(names.begin(), names.end(), e) == names.end();
    });
}

std::vector<std::string> normalise_b_order(std::vector<std::string> order, const std::vector<std::string>& names) {
    prune_b_order(order, names);
    for (const auto& n : names)
        if (std::find(order.begin(), order.end(), n) == order.end()) order.push_back(n);
    std::vector<std::string> out;
    for (auto& e : order) {
        // Drops leading and repeated breaks: break, a, break, break, b becomes a, break, b. A
        // break at the very end stays.
        if (is_break(e) && (out.empty() || is_break(out.back()))) continue;
        out.push_back(std::move(e));
    }
    return out;
}

// An unknown template name gives no slots, and retemplate_b then leaves the rectangles alone.
Slots b_template_slots(std::string_view name, const Groups& groups, const SlotInputs& in) {
    Slots out;
    if (name == "selfH" || name == "selfV")
        self_grid(groups, in, name == "selfH", out);
    else if (name == "circle" || name == "square" || name == "rect169")
        one_row(groups, in, name == "rect169", out);
    else if (name == "share_h" || name == "share_grid")
        share_cells(groups, in, name == "share_grid", out);
    return out;
}

std::expected<void, std::string> retemplate_b(SharedState& st, const std::string& name, bool reset) {
    bool changed;
    ModeBSettings b;
    {
        auto s = st.layout.app_b.lock();
        // Compared before the name is overwritten; an unchanged name skips the save and reports
        // success.
        changed = s->template_name != name;
        s->template_name = name;
        b = *s;
    }
    const std::expected<void, std::string> saved = changed ? save_appearance(st) : std::expected<void, std::string>{};
    const CanvasSize canvas = canvas_size();
    const SlotInputs in{b.circle_size, b.circle_gap, b.shape, static_cast<float>(canvas.width),
                        static_cast<float>(canvas.height)};
    const std::optional<std::string> own = st.capture.own_layer_name.snapshot();
    const bool sharing = st.capture.share_on.load();
    // With show_self off this covers the own layer and, while sharing, the game screen. Such
    // layers keep their place in the order but take no slot, so they leave no hole in the
    // template.
    auto hidden = [&](std::string_view key) {
        return !b.show_self && ((own && key == *own) || (sharing && key == kGameScreenLayer));
    };

    std::vector<std::string> names;
    for (const auto& l : *st.layers.lock()) names.push_back(l.name);
    std::vector<std::string> order;
    {
        auto o = st.layout.b_order.lock();
        *o = normalise_b_order(std::move(*o), names);
        order = *o;
    }
    Groups groups(1);
    for (const auto& e : order) {
        if (is_break(e))
            groups.emplace_back();
        else if (!hidden(e))
            groups.back().push_back(e);
    }
    // A group can be empty after a trailing break or when all its layers are hidden; self_grid
    // would leave a blank row or column for it.
    std::erase_if(groups, [](const auto& g) { return g.empty(); });
    const Slots slots = b_template_slots(name, groups, in);
    const auto visuals = st.layout.b_visuals.snapshot();
    // Without any records every layer with a slot takes it. Otherwise, unless reset is set, a
    // recorded rectangle wins and only layers without a record are placed by the template.
    const bool place_all = reset || visuals.empty();
    const bool share_template = name == "share_h" || name == "share_grid";
    {
        auto layers = st.layers.lock();
        for (auto& l : *layers) {
            // A layer without a slot, such as a hidden one or a fifth share, keeps its rectangle
            // but still gets the mask, border and visibility below.
            if (auto slot = slots.find(l.name); slot != slots.end()) {
                auto v = visuals.find(l.name);
                l.rect = place_all || v == visuals.end() ? slot->second : v->second.rect;
            }
            l.mask = share_template ? MaskShape::none : b.shape;
            l.border_width = b.border_width;
            l.visible = !hidden(l.name);
            if (l.kind == LayerKind::peer && !l.share_recv) l.chroma = true;
        }
        *layers = in_order(std::move(*layers), order);
    }
    // Runs after the layers are final, so that the next call without reset finds these places in
    // b_visuals.
    snapshot_b_visuals(st);
    return saved;
}

}  // namespace mirun::app::arrangement
