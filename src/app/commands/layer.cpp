// Commands on single layers.
#include "app/arrangement/mode_b.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/compose/image_layers.hpp"
#include "app/layers/layer.hpp"
#include "app/layers/layer_setters.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/placement.hpp"
#include "app/layout/style_props.hpp"
#include "app/layout/trim_share.hpp"
#include "app/state/state.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::app::commands {

// Changes single layers of the shared list: place, crop, order, lock and looks. The registration
// at the end binds each page command to a small lambda, which mostly forwards to the functions
// above it. A shared edit passes a gate, takes the list lock, checks the index, writes the layer
// and copies its name out. It then drops the lock and hands that name to the layout code, which
// tells the room. The two source trim commands find their layer by a fixed name instead of an
// index.
void set_source_trim_top(SharedState& state, std::string_view layer_name, uint32_t top_px) {
    auto layers = state.layers.lock();
    auto it = std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == layer_name; });
    if (it == layers->end() || it->src_h == 0) return;
    // Both sizes become float before the division: 108 of 1080 gives 0.1, and 540 of 1080 gives
    // 0.5, which is cut to 0.45. The zero height check above keeps the divisor valid.
    float top = std::min(0.45f, static_cast<float>(top_px) / static_cast<float>(it->src_h));
    it->trim[0] = top;
    it->base_trim_top = top;
}

void on_layer_added(SharedState& st, const std::string& name) {
    layout::on_layer_added(st, name);
    arrangement::on_b_layer_added(st);
}

// Mode B is enough by itself: a participant whom can_arrange would refuse may still arrange while
// it is on.
bool may_arrange(SharedState& st) { return st.layout.mode_b.load() || layout::can_arrange(st); }

constexpr std::string_view kLayoutNotEditable = "いまはレイアウトを編集できません";
constexpr std::string_view kLayerLocked = "このレイヤーはロックされています";
constexpr std::string_view kNoSuchLayer = "対象のレイヤーがありません";

// Mode B opens only the last condition; a frozen arrangement or stream mode refuses the edit in
// mode B as well.
bool may_edit(SharedState& st) { return !layout::arrangement_frozen(st) && !st.compose.stream_mode.load() && may_arrange(st); }

// The gate, the index and the lock flag are all checked before the first write, so a failed call
// leaves list, counter and room untouched. x and y pass through as given: x = -0.1 is kept.
std::expected<void, std::string> set_layer_rect(SharedState& st, uint64_t idx, NormRect r) {
    if (!may_edit(st)) return std::unexpected(std::string(kLayoutNotEditable));
    // A comparison with NaN is false, so NaN becomes 0.01 here; std::max(v, 0.01f) would hand the
    // NaN back.
    const auto at_least = [](float v) { return v >= 0.01f ? v : 0.01f; };  // NaN too
    r.w = at_least(r.w);
    r.h = at_least(r.h);
    std::string key;
    {
        auto layers = st.layers.lock();
        if (idx >= layers->size()) return std::unexpected(std::string(kNoSuchLayer));
        if ((*layers)[idx].locked) return std::unexpected(std::string(kLayerLocked));
        (*layers)[idx].rect = r;
        // Copied under the lock, because the list may change once it is released and the steps
        // below need the name.
        key = (*layers)[idx].name;
    }
    // Stands before the mode B return, so a personal move counts too.
    st.compose.rect_updates.fetch_add(1);
    if (st.layout.mode_b.load()) return {};
    // An item key such as "item:aaaaaaaa:0" is its own wire id; other layers are looked up by
    // name. A layer without an id gets no entry in the shared rectangles.
    const auto wire = layout::is_item_key(key) ? std::optional(key) : layout::wire_id_of_layer(st, key);
    // The guard is a temporary that dies at the end of this statement, so the host lock is not
    // held during the send.
    if (wire) st.layout.layout_host.lock()->rects[*wire] = r;
    layout::send_layer_rect(st, key, r);
    return {};
}

// The values are top, bottom, left and right. They are first brought into range, then the layer
// and this participant's role pick one of three routes.
void set_layer_trim(SharedState& st, uint64_t idx, std::array<float, 4> trim) {
    if (!may_edit(st)) return;
    // 0.6 becomes 0.45, -1 becomes 0, and NaN fails the comparison and becomes 0 too. With both
    // opposite sides at 0.45, a tenth of the picture still remains.
    for (float& v : trim) v = v >= 0 ? std::min(v, 0.45f) : 0.f;
    std::string key;
    std::optional<std::string> peer;
    {
        auto layers = st.layers.lock();
        if (idx >= layers->size() || (*layers)[idx].locked) return;
        key = (*layers)[idx].name;
        // Read under the same lock as the name, so both describe the same layer.
        peer = peer_user_id((*layers)[idx]);
    }
    // For a participant who is not the host, a peer's layer falls through to the last step and is
    // trimmed in the local list.
    if (peer && layout::is_host(st)) {
        // The peer crops its own source; showing the trim here as well would cut twice.
        layout::send_trimcmd(st, *peer, trim);
        auto layers = st.layers.lock();
        if (idx < layers->size()) (*layers)[idx].trim = {0, 0, 0, 0};
        return;
    }
    if (key == st.capture.own_layer_name.snapshot()) {
        layout::apply_own_trim(st, trim);
        return;
    }
    // The list was unlocked while the route was chosen, so the index is checked again before use.
    auto layers = st.layers.lock();
    if (idx < layers->size()) (*layers)[idx].trim = trim;
}

// A refused or impossible move hands idx back and sends nothing. With five layers, idx 1 and delta
// 2 swap layers 1 and 3, leave layer 2 where it is and return 3.
uint64_t move_layer(SharedState& st, uint64_t idx, int32_t delta) {
    if (!may_arrange(st)) return idx;
    int64_t target = 0;
    {
        auto layers = st.layers.lock();
        if (idx >= layers->size()) return idx;
        // Signed, so that idx 0 with delta -1 gives -1 and is caught below instead of wrapping to
        // a huge index.
        target = static_cast<int64_t>(idx) + delta;
        if (target < 0 || target >= static_cast<int64_t>(layers->size())) return idx;
        std::swap((*layers)[idx], (*layers)[static_cast<size_t>(target)]);
    }
    layout::send_z_order(st);
    return static_cast<uint64_t>(target);
}

// Gated by may_arrange, so a lock can be set or lifted during stream mode, when rectangles and
// trims are refused. The flag holds back those two edits; move_layer does not look at it.
void set_layer_locked(SharedState& st, uint64_t idx, bool locked) {
    if (!may_arrange(st)) return;
    std::string key;
    {
        auto layers = st.layers.lock();
        if (idx >= layers->size()) return;
        (*layers)[idx].locked = locked;
        key = (*layers)[idx].name;
    }
    layout::send_layer_lock(st, key, locked);
}

namespace {

// A look of one layer that the room shares: refused unless this participant may arrange.
void set_shared_look(SharedState& st, uint64_t idx, const LayerChange& change) {
    if (!may_arrange(st)) return;
    // The op goes out only if the update hands back a layer key.
    if (auto key = update_layer_field(st.layers, idx, change)) layout::send_style_op(st, *key);
}

// The key colour is always changed here; only a peer's layer is shared, and only by an arranger.
void set_key_look(SharedState& st, uint64_t idx, const LayerChange& change) {
    std::string key;
    {
        auto layers = st.layers.lock();
        if (idx >= layers->size()) return;
        LayerState& l = (*layers)[idx];
        // Applied before the kind is looked at, so an own or image layer changes too and simply
        // stays local.
        apply_layer_change(l, change);
        if (l.kind != LayerKind::peer) return;
        key = l.name;
    }
    // Asks can_arrange directly, not may_arrange: mode B alone does not open this send.
    if (layout::can_arrange(st)) layout::send_style_op(st, key);
}

}  // namespace

// The argument names stand in the order of the lambda's parameters after AppState, so the two
// lists must be changed together.
void register_layer_commands(Commands& t) {
    namespace c = layer_change;
    t.add("set_layer_rect", {"idx", "x", "y", "w", "h"}, [](AppState& app, uint64_t idx, float x, float y, float w, float h) {
        return set_layer_rect(*app.shared, idx, NormRect{x, y, w, h});
    });
    // The order t, b, l, r must match the array, whose element 0 is the top.
    t.add("set_layer_trim", {"idx", "t", "b", "l", "r"}, [](AppState& app, uint64_t idx, float t, float b, float l, float r) {
        set_layer_trim(*app.shared, idx, {t, b, l, r});
    });
    t.add("move_layer", {"idx", "delta"},
          [](AppState& app, uint64_t idx, int32_t delta) { return move_layer(*app.shared, idx, delta); });
    t.add("set_layer_locked", {"idx", "locked"},
          [](AppState& app, uint64_t idx, bool locked) { set_layer_locked(*app.shared, idx, locked); });
    // Has no gate and sends nothing; an index past the end is ignored.
    t.add("set_layer_name", {"idx", "name", "title"}, [](AppState& app, uint64_t idx, std::string name, std::string title) {
        auto layers = app.shared->layers.lock();
        if (idx >= layers->size()) return;
        (*layers)[idx].display_name = std::move(name);
        (*layers)[idx].title = std::move(title);
    });
    t.add("set_layer_bg", {"idx", "color", "color2", "transparent", "gradDir"},
          [](AppState& app, uint64_t idx, std::string color, std::string color2, bool transparent, uint8_t grad_dir) {
              set_shared_look(*app.shared, idx, c::Background{std::move(color), std::move(color2), transparent, grad_dir});
          });
    // A shape that is not recognised, such as "Circle" with a capital, becomes no mask.
    t.add("set_layer_mask", {"idx", "shape"}, [](AppState& app, uint64_t idx, std::string shape) {
        set_shared_look(*app.shared, idx, c::Mask{mask_shape_or_none(shape)});
    });
    t.add("set_layer_border", {"idx", "color", "width"}, [](AppState& app, uint64_t idx, std::string color, float width) {
        set_shared_look(*app.shared, idx, c::Border{std::move(color), width});
    });
    t.add("set_layer_border_radius", {"idx", "r"},
          [](AppState& app, uint64_t idx, float r) { set_shared_look(*app.shared, idx, c::BorderRadius{r}); });
    t.add("set_layer_bounce", {"idx", "on"},
          [](AppState& app, uint64_t idx, bool on) { set_shared_look(*app.shared, idx, c::Bounce{on}); });
    t.add("set_layer_speak_shift", {"idx", "on"},
          [](AppState& app, uint64_t idx, bool on) { set_shared_look(*app.shared, idx, c::SpeakShift{on}); });
    t.add("set_layer_brighten_on_speak", {"idx", "on"},
          [](AppState& app, uint64_t idx, bool on) { set_shared_look(*app.shared, idx, c::BrightenOnSpeak{on}); });
    t.add("set_layer_avatar_transform", {"idx", "scale", "offsetX", "offsetY"},
          [](AppState& app, uint64_t idx, float scale, float x, float y) {
              set_shared_look(*app.shared, idx, c::AvatarTransform{scale, x, y});
          });
    t.add("set_chroma", {"idx", "on"}, [](AppState& app, uint64_t idx, bool on) { set_key_look(*app.shared, idx, c::Chroma{on}); });
    t.add("set_chroma_threshold", {"idx", "t"},
          [](AppState& app, uint64_t idx, float v) { set_key_look(*app.shared, idx, c::Threshold{v}); });
    // Answered from compose.hit_mask, not from the layer rectangles; a miss gives an empty
    // optional.
    t.add("hit_test", {"x", "y"}, [](AppState& app, float x, float y) -> std::optional<uint32_t> {
        auto hit = hit_test(app.shared->compose.hit_mask, x, y);
        if (!hit) return std::nullopt;
        return *hit;
    });
    t.add("remove_image_layer", {"idx"}, [](AppState& app, uint64_t idx) -> std::expected<void, std::string> {
        return remove_image_layer(*app.shared, idx);
    });
    // No page calls it; unlike the other look setters it neither checks that editing is allowed
    // nor tells the room.
    t.add("set_layer_alpha", {"idx", "on"},
          [](AppState& app, uint64_t idx, bool on) { update_layer_field(app.shared->layers, idx, layer_change::Alpha{on}); });
    // This command and the next pass no gate and tell the room nothing.
    t.add("set_selected_source_trim_top", {"topPx"}, [](AppState& app, uint32_t top_px) {
        set_source_trim_top(*app.shared, kSelectedSourceLayer, top_px);
    });
    t.add("set_game_source_trim_top", {"topPx"},
          [](AppState& app, uint32_t top_px) { set_source_trim_top(*app.shared, kGameScreenLayer, top_px); });
}

}  // namespace mirun::app::commands
