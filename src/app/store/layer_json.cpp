/*
 * Turns layer records into ordered JSON objects and reads visual records and their parts back.
 * Writing nests through the to_json overloads, a record calling those for its rectangle and mask.
 * Reading nests through FieldReader, which picks the read_json_value overload by the type of the
 * member it fills. LayerState is only written here, while LayerVisual goes both ways, so the keys
 * in its writer and in its reader's table have to agree.
 */
#include "app/store/layer_json.hpp"

namespace mirun::app {

Json to_json(const NormRect& r) {
    Json j = Json::object();
    j["x"] = f32_json(r.x);
    j["y"] = f32_json(r.y);
    j["w"] = f32_json(r.w);
    j["h"] = f32_json(r.h);
    return j;
}

// The name has to be one that parse_mask_shape accepts, since the reader below goes through it.
Json to_json(MaskShape m) { return std::string(mask_shape_name(m)); }

Json to_json(const LayerState& l) {
    Json j = Json::object();
    j["name"] = l.name;
    j["rect"] = to_json(l.rect);
    j["chroma"] = l.chroma;
    j["alpha"] = l.alpha;
    j["chroma_rgb"] = bytes_json(l.chroma_rgb);
    j["threshold"] = f32_json(l.threshold);
    j["chroma_auto"] = l.chroma_auto;
    j["ck_explicit"] = l.ck_explicit;
    j["share_recv"] = l.share_recv;
    j["mask"] = to_json(l.mask);
    j["border_radius"] = f32_json(l.border_radius);
    j["bg_rgba"] = bytes_json(l.bg_rgba);
    j["bg_rgba2"] = bytes_json(l.bg_rgba2);
    j["grad_dir"] = l.grad_dir;
    j["trim"] = f32s_json(l.trim);
    j["base_trim_top"] = f32_json(l.base_trim_top);
    j["corner_mask"] = f32_json(l.corner_mask);
    j["src_rect"] = f32s_json(l.src_rect);
    j["src_w"] = l.src_w;
    j["src_h"] = l.src_h;
    j["nat_sized"] = l.nat_sized;
    j["display_name"] = l.display_name;
    j["title"] = l.title;
    j["speaking"] = l.speaking;
    j["alpha_pack"] = l.alpha_pack;
    j["locked"] = l.locked;
    j["visible"] = l.visible;
    j["avatar_scale"] = f32_json(l.avatar_scale);
    j["avatar_offset"] = f32s_json(l.avatar_offset);
    j["border_rgb"] = bytes_json(l.border_rgb);
    j["border_width"] = f32_json(l.border_width);
    j["bounce_on_speak"] = l.bounce_on_speak;
    j["speak_shift"] = l.speak_shift;
    j["brighten_on_speak"] = l.brighten_on_speak;
    return j;
}

// The keys follow the reader's table below, not the order used for LayerState, where chroma comes
// before mask.
Json to_json(const LayerVisual& v) {
    Json j = Json::object();
    j["rect"] = to_json(v.rect);
    j["mask"] = to_json(v.mask);
    j["border_radius"] = f32_json(v.border_radius);
    j["chroma"] = v.chroma;
    j["threshold"] = f32_json(v.threshold);
    j["chroma_rgb"] = bytes_json(v.chroma_rgb);
    j["bg_rgba"] = bytes_json(v.bg_rgba);
    j["bg_rgba2"] = bytes_json(v.bg_rgba2);
    j["grad_dir"] = v.grad_dir;
    j["trim"] = f32s_json(v.trim);
    j["avatar_scale"] = f32_json(v.avatar_scale);
    j["avatar_offset"] = f32s_json(v.avatar_offset);
    j["border_rgb"] = bytes_json(v.border_rgb);
    j["border_width"] = f32_json(v.border_width);
    j["bounce_on_speak"] = v.bounce_on_speak;
    j["speak_shift"] = v.speak_shift;
    j["locked"] = v.locked;
    return j;
}

std::optional<JsonError> read_json_value(const Json& j, MaskShape& out) {
    // Checked first because get<std::string>() throws on any other type, and readers report errors
    // as text.
    if (!j.is_string()) return "invalid type: " + json_type_name(j) + ", expected a mask shape name";
    auto m = parse_mask_shape(j.get<std::string>());
    if (!m) return m.error();
    out = *m;
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, NormRect& out) {
    static constexpr std::string_view kKeys[] = {"x", "y", "w", "h"};
    // record_fields would also take an array by position. This check narrows a rectangle to the
    // object form, so [0,0,1,1] is refused even inside a visual record that is itself an array.
    if (!j.is_object()) return "invalid type: " + json_type_name(j) + ", expected struct NormRect";
    auto f = record_fields(j, kKeys, "struct NormRect");
    if (!f) return f.error();
    FieldReader r(std::move(*f), kKeys);
    // Values go straight into out, so a failure leaves the earlier members changed: {"x":0.1}
    // stores x and then reports the missing y. Callers that must keep their old value pass a
    // temporary, as the LayerVisual reader does.
    r.required(0, out.x);
    r.required(1, out.y);
    r.required(2, out.w);
    r.required(3, out.h);
    return r.error();
}

std::optional<JsonError> read_json_value(const Json& j, LayerVisual& out) {
    // The numbers passed to the reader below are positions in this table, and also element
    // positions when the record comes as an array. A key inserted in the middle shifts both; a new
    // one belongs at the end.
    static constexpr std::string_view kKeys[] = {
        "rect",     "mask",     "border_radius", "chroma",       "threshold",  "chroma_rgb",
        "bg_rgba",  "bg_rgba2", "grad_dir",      "trim",         "avatar_scale", "avatar_offset",
        "border_rgb", "border_width", "bounce_on_speak", "speak_shift", "locked"};
    auto f = record_fields(j, kKeys, "struct LayerVisual");
    if (!f) return f.error();
    // Starts from the defaults, so an absent key keeps its default. The result reaches out only
    // after every field was read, which leaves the caller's value untouched on an error.
    LayerVisual v;
    FieldReader r(std::move(*f), kKeys);
    r.optional(0, v.rect);
    r.optional(1, v.mask);
    r.optional(2, v.border_radius);
    r.optional(3, v.chroma);
    r.optional(4, v.threshold);
    r.optional(5, v.chroma_rgb);
    r.optional(6, v.bg_rgba);
    r.optional(7, v.bg_rgba2);
    r.optional(8, v.grad_dir);
    r.optional(9, v.trim);
    r.optional(10, v.avatar_scale);
    r.optional(11, v.avatar_offset);
    r.optional(12, v.border_rgb);
    r.optional(13, v.border_width);
    r.optional(14, v.bounce_on_speak);
    r.optional(15, v.speak_shift);
    r.optional(16, v.locked);
    if (r.error()) return r.error();
    out = v;
    return std::nullopt;
}

std::string layer_state_json_text(const LayerState& layer) { return to_json(layer).dump(); }
std::string layer_visual_json_text(const LayerVisual& visual) { return dump_pretty(to_json(visual)); }

std::expected<LayerVisual, std::string> parse_layer_visual(std::string_view text) {
    auto j = parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    // Text that is valid JSON can still fail at the next step: "null" parses, and is then refused
    // as not being a struct LayerVisual.
    LayerVisual v;
    if (auto e = read_json_value(*j, v)) return std::unexpected(*e);
    return v;
}

}  // namespace mirun::app
