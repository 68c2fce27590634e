/*
 * Locates the data directory, reads and replaces the files in it, and converts settings records to
 * and from JSON. Loading the appearance file checks its encoding, parses it whole and, if that
 * fails, tries it key by key, so that one bad value costs only its own key. Saving first backs up
 * a file that cannot be read or fails the whole parse, then replaces it; the preset files go
 * through the same replace step. The parsers check types but not setting limits: the clamp
 * functions are separate, and no parser here calls them.
 */
#include "app/store/settings.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "app/store/layer_json.hpp"
#include "app/store/settings_json.hpp"
#include "app/layers/color.hpp"
#include "base/env.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {
constexpr std::string_view kTarget = "mirun_app::mode_b";

// Only builds the path. The directory is created when replace_data_file first runs.
std::optional<std::filesystem::path> in_data_dir(const char* file) {
    auto d = data_dir();
    if (!d) return std::nullopt;
    return *d / file;
}
}  // namespace

// The first match wins: LOCALAPPDATA, then XDG_DATA_HOME, then the usual share directory under
// HOME, so HOME=/home/u gives /home/u/.local/share/Mirun. An empty XDG_DATA_HOME or HOME counts as
// unset. With no match, load_appearance finds nothing to load and save_appearance does nothing.
std::optional<std::filesystem::path> data_dir() {
    if (auto local = base::env::value("LOCALAPPDATA")) return std::filesystem::path(*local) / "Mirun";
    auto xdg = base::env::value("XDG_DATA_HOME");
    if (xdg && !xdg->empty()) return std::filesystem::path(*xdg) / "Mirun";
    auto home = base::env::value("HOME");
    if (home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share" / "Mirun";
    return std::nullopt;
}

std::optional<std::filesystem::path> appearance_path() { return in_data_dir("appearance.json"); }
std::optional<std::filesystem::path> b_presets_path() { return in_data_dir("b_presets.json"); }
std::optional<std::filesystem::path> roombg_path() { return in_data_dir("roombg.json"); }
std::optional<std::filesystem::path> charbadge_path() { return in_data_dir("charbadge.json"); }
std::optional<std::filesystem::path> avatar_image_path() { return in_data_dir("avatar_image.json"); }

// Has three outcomes that callers must tell apart: an error, a success holding nullopt when there
// is no file, and a success holding the text. Text that is not UTF-8 counts as a failed read, so
// replace_data_file keeps such a file before writing over it.
std::expected<std::optional<std::string>, std::string> read_data_file(const std::filesystem::path& path,
                                                                      size_t max_bytes) {
    auto text = base::read_file(path, max_bytes);
    if (text && *text && !base::env::is_valid_utf8(**text))
        return std::unexpected("read " + path.string() + ": not UTF-8");
    return text;
}

std::expected<void, std::string> replace_data_file(const std::filesystem::path& path, std::string_view text,
                                                   size_t max_bytes,
                                                   const std::function<bool(std::string_view)>& usable,
                                                   std::string_view target, std::string_view failure) {
    // Every failure goes through here, so each one is both logged and returned to the caller.
    auto fail = [&](const std::string& e) -> std::expected<void, std::string> {
        base::log::warn(target, "{} e={}", failure, e);
        return std::unexpected(fmt::format("{}（{}）", failure, e));
    };
    // The error code is not examined: an existing directory is no error, and one that could not be
    // made shows up as a failure of the write below.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    auto old = read_data_file(path, max_bytes);
    // No file needs no backup, and a usable one is simply replaced. Unusable text is handed over
    // as already read, while after a failed read there is none and nullopt goes instead. This must
    // come before the write, and a failed backup returns here with the old file still in place.
    if (!old || (*old && !usable(**old)))
        if (auto kept = base::keep_as_backup(path, old ? *old : std::nullopt); !kept) return fail(kept.error());
    if (auto r = base::write_file_atomic(path, text); !r) return fail(r.error());
    return {};
}

// Needs the minimum not to exceed the maximum, as std::clamp requires. A rate of 0 comes out as
// the minimum.
uint32_t clamp_publish_bitrate(uint32_t kbps) {
    return std::clamp(kbps, kMinPublishBitrateKbps, kMaxPublishBitrateKbps);
}

float clamp_vad_threshold(float v) {
    // Any comparison with NaN is false, so the negated form sends NaN to the minimum. Written as v
    // < kMinVadThreshold, it would let NaN through, and std::min would then return it.
    if (!(v >= kMinVadThreshold)) return kMinVadThreshold;  // NaN included
    return std::min(v, kMaxVadThreshold);
}

// --- ModeBSettings and NamecardSettings ---

Json to_json(const ModeBSettings& s) {
    Json j = Json::object();
    j["circle_size"] = f32_json(s.circle_size);
    j["circle_gap"] = f32_json(s.circle_gap);
    j["border_width"] = f32_json(s.border_width);
    j["shape"] = to_json(s.shape);
    // The member has a longer name because template is a C++ keyword; the key in the file is the
    // plain word.
    j["template"] = s.template_name;
    j["show_self"] = s.show_self;
    j["arrange_on"] = s.arrange_on;
    j["style_set"] = s.style_set;
    return j;
}

// Writes every key the reader below requires. Leaving one out here would make the saved text
// unreadable, except for name_bg_pill and name_bg_width_pct, which may be absent.
Json to_json(const NamecardSettings& s) {
    Json j = Json::object();
    j["timing"] = s.timing;
    j["font_size"] = f32_json(s.font_size);
    j["offset_y"] = f32_json(s.offset_y);
    j["outer_stroke"] = f32_json(s.outer_stroke);
    j["inner_stroke"] = f32_json(s.inner_stroke);
    j["bold"] = s.bold;
    j["title_bold"] = s.title_bold;
    j["show_title"] = s.show_title;
    j["name_color"] = bytes_json(s.name_color);
    j["outer_color"] = bytes_json(s.outer_color);
    j["inner_color"] = bytes_json(s.inner_color);
    j["name_bg"] = s.name_bg;
    j["name_bg_color"] = bytes_json(s.name_bg_color);
    j["name_bg_alpha"] = f32_json(s.name_bg_alpha);
    j["name_bg_radius"] = f32_json(s.name_bg_radius);
    j["name_bg_pill"] = s.name_bg_pill;
    j["name_bg_width_pct"] = f32_json(s.name_bg_width_pct);
    j["font_family"] = s.font_family;
    return j;
}

std::optional<JsonError> read_json_value(const Json& j, ModeBSettings& out) {
    // Positions in this table are the numbers used below and the element order of a record given
    // as an array.
    static constexpr std::string_view kKeys[] = {"circle_size", "circle_gap", "border_width", "shape",
                                                 "template",    "show_self",  "arrange_on",   "style_set"};
    auto f = record_fields(j, kKeys, "struct ModeBSettings");
    if (!f) return f.error();
    // All fields are optional, so {} yields the default settings. Reading into a local keeps out
    // unchanged when any field fails.
    ModeBSettings s;
    FieldReader r(std::move(*f), kKeys);
    r.optional(0, s.circle_size);
    r.optional(1, s.circle_gap);
    r.optional(2, s.border_width);
    r.optional(3, s.shape);
    r.optional(4, s.template_name);
    r.optional(5, s.show_self);
    r.optional(6, s.arrange_on);
    r.optional(7, s.style_set);
    if (r.error()) return r.error();
    out = std::move(s);
    return std::nullopt;
}

std::optional<JsonError> read_json_value(const Json& j, NamecardSettings& out) {
    static constexpr std::string_view kKeys[] = {
        "timing",      "font_size",   "offset_y", "outer_stroke",  "inner_stroke",  "bold",
        "title_bold",  "show_title",  "name_color", "outer_color", "inner_color",   "name_bg",
        "name_bg_color", "name_bg_alpha", "name_bg_radius", "name_bg_pill", "name_bg_width_pct", "font_family"};
    auto f = record_fields(j, kKeys, "struct NamecardSettings");
    if (!f) return f.error();
    NamecardSettings s;
    FieldReader r(std::move(*f), kKeys);
    // Unlike ModeBSettings, a missing key is an error here. Fields are checked in table order and
    // the first error stays, so {} reports only the missing timing.
    r.required(0, s.timing);
    r.required(1, s.font_size);
    r.required(2, s.offset_y);
    r.required(3, s.outer_stroke);
    r.required(4, s.inner_stroke);
    r.required(5, s.bold);
    r.required(6, s.title_bold);
    r.required(7, s.show_title);
    r.required(8, s.name_color);
    r.required(9, s.outer_color);
    r.required(10, s.inner_color);
    r.required(11, s.name_bg);
    r.required(12, s.name_bg_color);
    r.required(13, s.name_bg_alpha);
    r.required(14, s.name_bg_radius);
    // These two may be absent and then keep their defaults. In an array they still take positions
    // 15 and 16, ahead of the required font_family at 17.
    r.optional(15, s.name_bg_pill);
    r.optional(16, s.name_bg_width_pct);
    r.required(17, s.font_family);
    if (r.error()) return r.error();
    out = std::move(s);
    return std::nullopt;
}

namespace {
// Shared by the two record parsers below; T selects the read_json_value overload. The result is
// all or nothing: a fault in the text or in one field gives an error and no partial record.
template <class T>
std::expected<T, std::string> parse_record(std::string_view text) {
    auto j = parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    T v;
    if (auto e = read_json_value(*j, v)) return std::unexpected(*e);
    return v;
}
}  // namespace

std::string modeb_settings_json_text(const ModeBSettings& s) { return dump_pretty(to_json(s)); }
std::expected<ModeBSettings, std::string> parse_modeb_settings(std::string_view t) { return parse_record<ModeBSettings>(t); }
void clamp_namecard_ranges(NamecardSettings& s) {
    // std::clamp hands NaN back unchanged, since both its comparisons are false, so NaN is caught
    // first and becomes the low end. For name_bg_alpha, 1.7 becomes 1 and NaN becomes 0; for
    // offset_y the low end is the negative limit.
    auto into = [](float& v, float lo, float hi) { v = std::isnan(v) ? lo : std::clamp(v, lo, hi); };
    into(s.font_size, kNamecardFontSizeMin, kNamecardFontSizeMax);
    into(s.offset_y, -kNamecardOffsetMax, kNamecardOffsetMax);
    into(s.outer_stroke, 0, kNamecardStrokeMax);
    into(s.inner_stroke, 0, kNamecardStrokeMax);
    into(s.name_bg_alpha, 0, 1);
    into(s.name_bg_radius, 0, kNamecardRadiusMax);
    into(s.name_bg_width_pct, 0, kNamecardWidthPctMax);
}

std::string namecard_settings_json_text(const NamecardSettings& s) { return dump_pretty(to_json(s)); }
std::expected<NamecardSettings, std::string> parse_namecard_settings(std::string_view t) {
    return parse_record<NamecardSettings>(t);
}

// --- appearance.json ---

std::expected<PersistedSettings, std::string> parse_persisted_settings(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"a",           "b",         "canvas",         "publish_fps",
                                                 "publish_bitrate_kbps", "vad_threshold", "canvas_bg",
                                                 "virtual_camera", "output_fps", "arrange_mode"};
    auto j = parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    auto f = record_fields(*j, kKeys, "struct PersistedSettings");
    if (!f) return std::unexpected(f.error());
    PersistedSettings s;
    FieldReader r(std::move(*f), kKeys);
    // Runs before the fields are read because the reader keeps its first error: with a wrong value
    // inside "a" and a null "b", the null is what gets reported. An absent key is a null pointer
    // here and passes.
    for (size_t i : {0u, 1u})
        if (r.raw(i) && r.raw(i)->is_null()) r.fail(std::string("invalid type: null, expected struct ModeBSettings (field `") +
                                                    std::string(kKeys[i]) + "`)");
    r.optional(0, s.a);
    r.optional(1, s.b);
    // Going through an optional lets null and an absent key both leave s.canvas as it was. The
    // array holds width then height, as appearance_json_text writes it, so [1280,720] is 1280
    // wide; any other length is an error.
    std::optional<std::array<uint32_t, 2>> canvas;
    r.optional(2, canvas);
    if (canvas) s.canvas = CanvasSize{(*canvas)[0], (*canvas)[1]};
    // The members from here on are optionals, so null and an absent key both read as not set. That
    // is how the nulls written for canvas_bg and arrange_mode come back.
    r.optional(3, s.publish_fps);
    r.optional(4, s.publish_bitrate_kbps);
    r.optional(5, s.vad_threshold);
    r.optional(6, s.canvas_bg);
    r.optional(7, s.virtual_camera);
    r.optional(8, s.output_fps);
    r.optional(9, s.arrange_mode);
    if (r.error()) return std::unexpected(*r.error());
    return s;
}

// A text that parses whole returns at once with nothing dropped. Otherwise the top-level keys are
// tested one at a time and the record is built from those that pass, with one error text for each
// that does not.
std::expected<PartialSettings, std::string> parse_persisted_settings_partly(std::string_view text) {
    auto whole = parse_persisted_settings(text);
    if (whole) return PartialSettings{std::move(*whole), {}};
    // The copying and dumping below recurse once per level of nesting, so a text past the limit
    // stops here with the first error.
    if (!base::json_nesting_within(text)) return std::unexpected(whole.error());
    auto j = parse_json_strict(text);
    // Only an object can be rescued key by key. Broken text, a repeated key or a record given as
    // an array keeps the error of the whole parse.
    if (!j || !j->is_object()) return std::unexpected(whole.error());
    // Each key on its own, so the reason one is wrong does not hide the others.
    Json usable = Json::object();
    std::vector<std::string> dropped;
    for (auto it = j->begin(); it != j->end(); ++it) {
        Json one = Json::object();
        // A one-key object goes through the same parser as the full text. With
        // {"canvas":[1280],"b":{}}, canvas fails for its length and is dropped, while b is kept.
        // The unit is the top-level key: one wrong member inside "a" drops all of "a". Unknown
        // keys pass, because the parser skips them.
        one[it.key()] = it.value();
        if (auto e = parse_persisted_settings(one.dump()); !e) dropped.push_back(e.error());
        else usable[it.key()] = it.value();
    }
    // Parses the survivors together to get one record; any error is still passed on rather than
    // assumed away.
    auto rest = parse_persisted_settings(usable.dump());
    if (!rest) return std::unexpected(rest.error());
    return PartialSettings{std::move(*rest), std::move(dropped)};
}

namespace {

// For the log only. Strings get quotes so that an empty one, or one reading None, differs from an
// unset value.
template <class T>
std::string opt_text(const std::optional<T>& v) {
    if (!v) return "None";
    if constexpr (std::is_same_v<T, std::string>) return "\"" + *v + "\"";
    else if constexpr (std::is_same_v<T, bool>) return *v ? "true" : "false";
    else return fmt::format("{}", *v);
}

std::string describe(const PersistedSettings& s) {
    std::string canvas = s.canvas ? fmt::format("({}, {})", s.canvas->width, s.canvas->height) : "None";
    // Doubled braces are how fmt prints a single one. The two mode records appear as compact JSON,
    // the rest as plain values.
    return fmt::format(
        "PersistedSettings {{ a: {}, b: {}, canvas: {}, publish_fps: {}, publish_bitrate_kbps: {}, vad_threshold: {}, "
        "canvas_bg: {}, virtual_camera: {}, output_fps: {}, arrange_mode: {} }}",
        to_json(s.a).dump(), to_json(s.b).dump(), canvas, opt_text(s.publish_fps), opt_text(s.publish_bitrate_kbps),
        opt_text(s.vad_threshold), opt_text(s.canvas_bg), opt_text(s.virtual_camera), opt_text(s.output_fps),
        opt_text(s.arrange_mode));
}

}  // namespace

// Returns nothing in three cases: no data directory, no file, or a file that could not be used at
// all. Only the last is logged as a failure.
std::optional<PersistedSettings> load_appearance() {
    auto path = appearance_path();
    if (!path) return std::nullopt;
    auto text = read_data_file(*path);
    // Has to come before the next line, which dereferences text twice and so needs both the read
    // to have succeeded and a file to exist.
    if (text && !*text) return std::nullopt;
    auto s = text ? parse_persisted_settings_partly(**text) : std::unexpected(text.error());
    if (!s) {
        base::log::warn(kTarget, "見た目設定の読込に失敗（既定値を使用） e={}", s.error());
        return std::nullopt;
    }
    // Reached when at least part of the file was usable. Each dropped key gets its own warning,
    // and the file is not changed here.
    for (const auto& e : s->dropped) base::log::warn(kTarget, "見た目設定の読込に失敗（既定値を使用） e={}", e);
    base::log::info(kTarget, "見た目設定を復元 s={}", describe(s->settings));
    return std::move(s->settings);
}

// Writes every key each time, although the parser lets each be absent. The order of the
// assignments is the order in the file.
std::string appearance_json_text(const AppearanceValues& v) {
    Json j = Json::object();
    j["a"] = to_json(v.a);
    j["b"] = to_json(v.b);
    j["canvas"] = Json::array({v.canvas.width, v.canvas.height});
    j["publish_fps"] = v.publish_fps;
    j["publish_bitrate_kbps"] = v.publish_bitrate_kbps;
    j["vad_threshold"] = f32_json(v.vad_threshold);
    // An unset colour, like an unset arrange_mode below, is written as null rather than left out,
    // and the parser reads both forms as not set.
    j["canvas_bg"] = v.canvas_bg ? Json(format_hex_color(*v.canvas_bg)) : Json(nullptr);
    j["virtual_camera"] = v.virtual_camera;
    j["output_fps"] = v.output_fps;
    j["arrange_mode"] = v.arrange_mode ? Json(*v.arrange_mode) : Json(nullptr);
    return dump_pretty(j);
}

std::expected<void, std::string> save_appearance(const AppearanceValues& values) {
    auto path = appearance_path();
    // Having no data directory counts as success, so the caller sees no error although nothing was
    // written.
    if (!path) return {};
    // A key the start could not use is in the old text only: the first save keeps that text.
    return replace_data_file(*path, appearance_json_text(values), kMaxDataFileBytes,
                             [](std::string_view t) { return parse_persisted_settings(t).has_value(); }, kTarget,
                             "見た目設定の保存に失敗");
}

}  // namespace mirun::app
