/*
 * Turns a layer's look into a JSON object and back, and carries it between the room and the local
 * layers. Outgoing, the layer is read into a full object, neutralised for an own shared screen,
 * recorded under its wire id, then filtered and broadcast. Incoming, the props are merged into
 * that same record first and then applied to the layer, if there is one. The layer list and the
 * layout record have separate locks, and each is held only for its own step, not across the other.
 */
#include "app/layout/style_props.hpp"

#include <algorithm>
#include <cmath>

#include "app/layers/color.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/room_out.hpp"
#include "app/state/state.hpp"

namespace mirun::app::layout {

namespace {

std::string hex3(const std::array<uint8_t, 3>& c) { return format_hex_color({c[0], c[1], c[2]}); }
// The alpha byte is left out here; it travels separately as bgAlpha.
std::string hex4(const std::array<uint8_t, 4>& c) { return format_hex_color({c[0], c[1], c[2]}); }

// The pointer leads into the given object and is null when the key is missing. The typed variants
// below also give null for a value of another type, so callers can read the result without a type
// exception.
const Json* member(const Json& o, const char* key) {
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}
const Json* bool_member(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_boolean() ? v : nullptr;
}
const Json* number_member(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_number() ? v : nullptr;
}
const Json* text_member(const Json& o, const char* key) {
    const Json* v = member(o, key);
    return v && v->is_string() ? v : nullptr;
}
float as_f32(const Json& v) { return static_cast<float>(v.get<double>()); }
std::array<uint8_t, 3> colour_of(const Json& v) { return rgb_bytes(parse_hex_color(v.get_ref<const std::string&>())); }

// The tests run in order of precedence: chroma off hides the other fields, then a manual colour,
// then a chosen automatic one. With ck_explicit set, any auto_key other than 2 reads as green.
std::string key_mode_of(const LayerState& l) {
    if (!l.chroma) return "off";
    if (!l.chroma_auto) return "custom";
    if (l.ck_explicit) return l.auto_key == 2 ? "blue" : "green";
    return "auto";
}

// Circle wins over square, and square over rect. Without a usable rectMode, a lone circleMode or
// squareMode still decides the mask, so circleMode false alone clears even a rect mask. With no
// usable flag the mask stays as it is.
void apply_shape(LayerState& l, const Json& p) {
    const Json* circle = bool_member(p, "circleMode");
    const Json* square = bool_member(p, "squareMode");
    const Json* rect = bool_member(p, "rectMode");
    const bool c = circle && circle->get<bool>();
    const bool s = square && square->get<bool>();
    if (rect) {
        l.mask = c ? MaskShape::circle : s ? MaskShape::square : rect->get<bool>() ? MaskShape::rect169 : MaskShape::none;
    } else if (circle || square) {
        l.mask = c ? MaskShape::circle : s ? MaskShape::square : MaskShape::none;
    }
}

// A boolean switches chroma on any kind of layer and leaves the mode fields alone. The named modes
// count only for peers, and an unknown name changes nothing.
void apply_key_mode(LayerState& l, const Json& v) {
    if (v.is_boolean()) {
        l.chroma = v.get<bool>();
        return;
    }
    if (!v.is_string() || l.kind != LayerKind::peer) return;
    const auto& mode = v.get_ref<const std::string&>();
    if (mode == "auto") {
        l.chroma = l.chroma_auto = true;
        // Cleared so that key_mode_of reads the layer back as "auto" and not as the colour chosen
        // earlier.
        l.ck_explicit = false;
    } else if (mode == "green" || mode == "blue") {
        l.chroma = l.chroma_auto = l.ck_explicit = true;
        l.auto_key = mode == "green" ? 1 : 2;
    } else if (mode == "custom") {
        l.chroma = l.ck_explicit = true;
        l.chroma_auto = false;
    } else if (mode == "off") {
        l.chroma = false;
    }
}

// A non-negative whole number; anything else is no direction.
std::optional<uint8_t> grad_dir_of(const Json& v) {
    // Unsigned values are handled first because they may exceed int64_t. The limit of 4 is applied
    // before the narrowing, or 256 would become 0.
    if (v.is_number_unsigned()) return static_cast<uint8_t>(std::min<uint64_t>(v.get<uint64_t>(), 4));
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < 0) return std::nullopt;
        return static_cast<uint8_t>(std::min<int64_t>(n, 4));
    }
    const double d = v.get<double>();
    // Written as a negation so that a not-a-number value is refused along with negatives; the
    // floor test refuses fractions such as 2.5.
    if (!(d >= 0) || std::floor(d) != d) return std::nullopt;
    return static_cast<uint8_t>(std::min(d, 4.0));
}

}  // namespace

Json f32_number(float v) {
    // JSON has no notation for infinity or not-a-number. On the way back, number_member skips the
    // null and the receiver keeps its value.
    if (!std::isfinite(v)) return nullptr;
    return static_cast<double>(v);
}

Json style_props_of_layer(const LayerState& l) {
    Json p = Json::object();
    p["circleMode"] = l.mask == MaskShape::circle;
    p["squareMode"] = l.mask == MaskShape::square;
    p["rectMode"] = l.mask == MaskShape::rect169;
    // Derived from the width alone; a layer stores no border style of its own.
    p["borderStyle"] = l.border_width > 0 ? "solid" : "none";
    p["borderColor"] = hex3(l.border_rgb);
    p["borderWidth"] = f32_number(l.border_width);
    p["borderRadius"] = f32_number(l.border_radius);
    p["bounceOnSpeak"] = l.bounce_on_speak;
    p["speakShift"] = l.speak_shift;
    p["ckMode"] = key_mode_of(l);
    p["ckThreshold"] = f32_number(l.threshold);
    p["ckColor"] = hex3(l.chroma_rgb);
    p["bgColor"] = hex4(l.bg_rgba);
    p["bgColor2"] = hex4(l.bg_rgba2);
    // One alpha stands for both plate colours, taken from the first. 128 / 255 is about 0.502,
    // which apply_style_props rounds back to 128.
    p["bgAlpha"] = f32_number(static_cast<float>(l.bg_rgba[3]) / 255.0f);
    p["bgGradDir"] = l.grad_dir;
    p["avatarScale"] = f32_number(l.avatar_scale);
    p["avatarOffsetX"] = f32_number(l.avatar_offset[0]);
    p["avatarOffsetY"] = f32_number(l.avatar_offset[1]);
    return p;
}

void apply_style_props(LayerState& l, const Json& p) {
    if (!p.is_object()) return;
    apply_shape(l, p);
    if (const Json* v = text_member(p, "borderColor")) l.border_rgb = colour_of(*v);
    if (const Json* v = number_member(p, "borderWidth")) l.border_width = std::max(as_f32(*v), 0.0f);
    // Must come after borderWidth: a message with width 5 and style "none" ends at 0. "solid"
    // leaves the width alone.
    if (const Json* v = text_member(p, "borderStyle"); v && *v == "none") l.border_width = 0;
    if (const Json* v = number_member(p, "borderRadius")) l.border_radius = std::max(as_f32(*v), 0.0f);
    if (const Json* v = bool_member(p, "bounceOnSpeak")) l.bounce_on_speak = v->get<bool>();
    if (const Json* v = bool_member(p, "speakShift")) l.speak_shift = v->get<bool>();
    if (const Json* v = member(p, "ckMode")) apply_key_mode(l, *v);
    if (const Json* v = number_member(p, "ckThreshold")) l.threshold = std::clamp(as_f32(*v), 0.0f, 1.0f);
    if (const Json* v = text_member(p, "ckColor")) l.chroma_rgb = colour_of(*v);
    if (const Json* v = number_member(p, "bgAlpha")) {
        // Clamped before scaling so the byte cannot overflow; 0.5 gives 127.5, which rounds to
        // 128.
        const auto a = static_cast<uint8_t>(std::round(std::clamp(v->get<double>(), 0.0, 1.0) * 255.0));
        l.bg_rgba[3] = l.bg_rgba2[3] = a;
    }
    if (const Json* v = text_member(p, "bgColor")) {
        const auto c = colour_of(*v);
        // Copies three bytes only, so the alpha in the fourth stays, whether old or just set from
        // bgAlpha.
        std::copy(c.begin(), c.end(), l.bg_rgba.begin());
    }
    if (const Json* v = text_member(p, "bgColor2")) {
        const auto c = colour_of(*v);
        std::copy(c.begin(), c.end(), l.bg_rgba2.begin());
    }
    if (const Json* v = number_member(p, "bgGradDir"))
        if (auto d = grad_dir_of(*v)) l.grad_dir = *d;
    if (const Json* v = number_member(p, "avatarScale")) l.avatar_scale = std::clamp(as_f32(*v), 0.2f, 6.0f);
    if (const Json* v = number_member(p, "avatarOffsetX")) l.avatar_offset[0] = std::clamp(as_f32(*v), -0.5f, 0.5f);
    if (const Json* v = number_member(p, "avatarOffsetY")) l.avatar_offset[1] = std::clamp(as_f32(*v), -0.5f, 0.5f);
}

Json shape_flags(MaskShape shape) {
    return Json{{"circleMode", shape == MaskShape::circle},
                {"squareMode", shape == MaskShape::square},
                {"rectMode", shape == MaskShape::rect169}};
}

Json border_style_props(MaskShape shape, float width) {
    Json p = shape_flags(shape);
    p["borderWidth"] = f32_number(width);
    p["borderStyle"] = width > 0 ? "solid" : "none";
    return p;
}

void merge_json_objects(Json& target, const Json& source) {
    if (!target.is_object() || !source.is_object()) return;
    for (auto it = source.begin(); it != source.end(); ++it) target[it.key()] = it.value();
}

// A peer that is not sending its screen keeps all 19 keys. Otherwise the three key colour entries
// go, leaving 16, and for a sharing peer or the own share the four plate entries go too, leaving
// 12.
void filter_shared_style(Json& props, std::string_view key, bool share_recv, bool share_mode) {
    const bool peer = is_peer_key(key);
    if (peer && !share_recv) return;
    if (!props.is_object()) return;
    props.erase("ckMode");
    props.erase("ckColor");
    props.erase("ckThreshold");
    if (share_mode || peer)
        for (const char* k : {"bgColor", "bgColor2", "bgAlpha", "bgGradDir"}) props.erase(k);
}

void neutralise_share_style(Json& props) {
    if (!props.is_object()) return;
    auto set = [&](const char* k, Json v) {
        // Only replaces what is there, so a partial style does not grow keys its sender never set.
        if (props.contains(k)) props[k] = std::move(v);
    };
    set("avatarScale", 1.0);
    set("avatarOffsetX", 0.0);
    set("avatarOffsetY", 0.0);
    for (const char* k : {"circleMode", "squareMode", "rectMode"}) set(k, false);
}

void send_style_op(SharedState& st, std::string_view key) {
    if (st.layout.mode_b.load()) return;
    const auto wire = wire_id_of_layer(st, key);
    if (!wire) return;
    Json props;
    {
        auto layers = st.layers.lock();
        const auto idx = find_layer_index(*layers, key);
        if (!idx) return;
        props = style_props_of_layer((*layers)[*idx]);
    }
    const bool sharing = st.capture.share_on.load();
    if (sharing && !is_peer_key(key)) neutralise_share_style(props);
    // Recorded before the filter runs, so the record keeps the key colour and plate that the
    // message leaves out. The neutral shape and framing of a shared screen are already in it.
    st.layout.layout_host.lock()->props[*wire] = base::JsonBox(props);
    bool share_recv = false;
    {
        auto layers = st.layers.lock();
        // Looked up again because the list was unlocked in between and the index may have moved; a
        // layer gone by now counts as not sharing.
        if (const auto idx = find_layer_index(*layers, key)) share_recv = (*layers)[*idx].share_recv;
    }
    filter_shared_style(props, key, share_recv, sharing);
    send_room_json(st, Json{{"type", "op"}, {"action", "style"}, {"target", *wire}, {"props", std::move(props)}});
}

void apply_shared_style(SharedState& st, const std::string& wire_id, const Json& props) {
    {
        auto lh = st.layout.layout_host.lock();
        // Creates the record when the wire id is new, so a style that arrives before its layer is
        // not lost.
        Json& entry = lh->props[wire_id].get();
        merge_json_objects(entry, props);
        // A snapshot or memory entry carries its rectangle beside the style; kept here it would
        // later be laid over the current rectangle.
        for (const char* k : {"nx", "ny", "nw", "nh"}) entry.erase(k);
    }
    const auto key = layer_key_of_wire_id(st, wire_id);
    if (!key) return;
    auto layers = st.layers.lock();
    // Applies only the received props, not the merged record, so keys absent from this message
    // leave the layer untouched.
    if (const auto idx = find_layer_index(*layers, *key)) apply_style_props((*layers)[*idx], props);
}

}  // namespace mirun::app::layout
