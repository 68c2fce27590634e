/*
 * Keeps named looks of the shared arrangement in a_presets.json and puts them back on demand.
 * Storing reads the live layers, settings, name card and guide out of SharedState, then rewrites
 * the whole list under one file mutex. Applying finds an entry by name and pushes its values back
 * through the template, style and guide helpers, which also tell the room. Text comes in through
 * preset_of and goes out through a_presets_text, so both must agree on the keys. An unset optional
 * field means that applying leaves that part of the state alone.
 */
#include "app/layout/a_presets.hpp"

#include <algorithm>
#include <mutex>

#include "app/config/config.hpp"
#include "app/layout/announce.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/layout/style_props.hpp"
#include "app/layout/templates.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "app/store/json_util.hpp"
#include "app/store/preset_file.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

// Every change loads, edits and writes the whole file.
std::mutex g_file_mutex;

using Ordered = nlohmann::ordered_json;

// Keys that are absent keep the defaults of APreset, so {} is a valid entry, and unknown keys are
// passed over. Null counts as absent only for the optional fields; a null "name" is refused.
std::expected<APreset, std::string> preset_of(const Ordered& e) {
    if (!e.is_object()) return std::unexpected("a preset is no object");
    APreset p;
    for (auto it = e.begin(); it != e.end(); ++it) {
        const std::string& k = it.key();
        const Ordered& v = it.value();
        if (k == "name") {
            if (!v.is_string()) return std::unexpected("\"name\" is no text");
            p.name = v.get<std::string>();
        } else if (k == "settings") {
            // The value is dumped back to text because the settings parser takes text, so its own
            // rules decide what is valid.
            auto s = parse_modeb_settings(v.dump());
            if (!s) return std::unexpected("settings: " + s.error());
            p.settings = *s;
        } else if (k == "namecard") {
            if (v.is_null()) continue;
            auto n = parse_namecard_settings(v.dump());
            if (!n) return std::unexpected("namecard: " + n.error());
            p.namecard = *n;
        } else if (k == "bg_on") {
            if (v.is_null()) continue;
            if (!v.is_boolean()) return std::unexpected("\"bg_on\" is no bool");
            p.bg_on = v.get<bool>();
        } else if (k == "border_radius") {
            if (v.is_null()) continue;
            if (!v.is_number()) return std::unexpected("\"border_radius\" is no number");
            p.border_radius = static_cast<float>(v.get<double>());
        } else if (k == "guide") {
            if (v.is_null()) continue;
            auto g = read_guide(v);
            if (!g) return std::unexpected(g.error());
            p.guide = std::move(*g);
        }
    }
    return p;
}

// Lets the settings nest as an object instead of a quoted string, in the key order of their text.
// Bad text throws here, so pass only what a serializer wrote.
Ordered parsed_ordered(const std::string& text) { return Ordered::parse(text); }

}  // namespace

// Without a data directory, loading gives an empty list and saving reports success without
// writing.
std::optional<std::filesystem::path> a_presets_path() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / "a_presets.json";
}

std::string a_presets_text(const std::vector<APreset>& presets) {
    Ordered list = Ordered::array();
    for (const auto& p : presets) {
        Ordered e = Ordered::object();
        e["name"] = p.name;
        e["settings"] = parsed_ordered(modeb_settings_json_text(p.settings));
        // An unset optional is written as null, which preset_of reads as unset again. That keeps
        // "plate off" (false) apart from "plate not recorded" (null).
        e["namecard"] = p.namecard ? parsed_ordered(namecard_settings_json_text(*p.namecard)) : Ordered(nullptr);
        e["bg_on"] = p.bg_on ? Ordered(*p.bg_on) : Ordered(nullptr);
        e["border_radius"] = p.border_radius ? f32_json(*p.border_radius) : Ordered(nullptr);
        e["guide"] = p.guide ? guide_json(*p.guide) : Ordered(nullptr);
        list.push_back(std::move(e));
    }
    return dump_pretty(list);
}

std::expected<std::vector<APreset>, std::string> parse_a_presets(std::string_view text) {
    return parse_preset_list<APreset>(text, [](const auto& e) { return preset_of(e); });
}

std::vector<APreset> load_a_presets() {
    auto path = a_presets_path();
    if (!path) return {};
    return load_preset_file<APreset>(*path, parse_a_presets, kTarget, "A");
}

std::expected<void, std::string> save_a_presets(const std::vector<APreset>& presets) {
    auto path = a_presets_path();
    if (!path) return {};
    // The check is the loading parser itself, so loading and saving agree on which text is
    // readable.
    return save_preset_file(*path, [](std::string_view t) { return parse_a_presets(t).has_value(); },
                     a_presets_text(presets), kTarget, "A");
}

APreset build_a_preset(SharedState& st, const std::string& name) {
    APreset p;
    p.name = name;
    {
        // The scope drops the layers lock before the two layout locks below are taken.
        auto layers = st.layers.lock();
        bool any = false, plate = false;
        float radius = 0;
        for (const auto& l : *layers) {
            if (l.kind == LayerKind::image || l.kind == LayerKind::item) continue;
            any = true;
            // One radius stands for all counted layers: the largest, with negatives taken as 0.
            // Radii of 6 and 12 give 12.
            radius = std::max(radius, std::max(l.border_radius, 0.0f));
            plate = plate || l.bg_rgba[3] != 0;
        }
        // With no counted layer both fields stay unset, so a preset stored in an empty room does
        // not later force square, bare layers.
        if (any) {
            p.border_radius = radius;
            p.bg_on = plate;
        }
    }
    {
        auto app = st.layout.app_a.lock();
        p.settings = *app;
        p.namecard = *st.layout.namecard.lock();
    }
    if (config::layout_guide_enabled()) p.guide = guide_layer_snapshot(st);
    return p;
}

std::expected<void, std::string> store_a_preset(SharedState& st, const std::string& name,
                                                const std::optional<std::string>& image) {
    APreset entry = build_a_preset(st, name);
    // Copied out before entry is moved into the list, because the log line at the end still needs
    // it.
    const auto guide = entry.guide;
    {
        // Held from load to save; otherwise two stores at once could start from the same list and
        // the later write would lose the other's entry.
        std::lock_guard lock(g_file_mutex);
        auto list = load_a_presets();
        auto it = std::find_if(list.begin(), list.end(), [&](const APreset& p) { return p.name == name; });
        // Replacing in place keeps the entry's position in the list; a new name goes to the end.
        if (it != list.end()) *it = std::move(entry);
        else list.push_back(std::move(entry));
        if (auto saved = save_a_presets(list); !saved) return saved;
    }
    const auto shown = config::layout_guide_enabled() ? image : std::nullopt;
    // delete_a_preset builds the same "a:" key, so the two must change together.
    auto saved = save_preset_guide("a:" + name, shown);
    log_layout_guide_saved("a", name, guide, shown);
    return saved;
}

std::expected<bool, std::string> apply_a_preset_by_name(SharedState& st, const std::string& name) {
    const auto list = load_a_presets();
    auto it = std::find_if(list.begin(), list.end(), [&](const APreset& p) { return p.name == name; });
    if (it == list.end()) return false;
    if (auto saved = apply_a_preset_entry(st, *it); !saved) return std::unexpected(saved.error());
    return true;
}

// The steps save the same file again; the first failure is the answer.
std::expected<void, std::string> apply_a_preset_entry(SharedState& st, const APreset& preset) {
    st.layout.app_a.set(preset.settings);
    std::expected<void, std::string> saved = save_appearance(st);
    // Keeps the first error but lets the later steps run, so a failed save does not leave the look
    // half applied.
    auto also = [&saved](const std::expected<void, std::string>& r) {
        if (saved && !r) saved = r;
    };
    if (preset.settings.arrange_on) {
        also(apply_template_a(st, preset.settings.template_name));
    } else if (preset.settings.style_set) {
        also(set_global_shape_a(st, preset.settings.shape));
        also(set_global_border_a(st, preset.settings.border_width));
    }
    if (preset.bg_on || preset.border_radius) {
        std::vector<std::string> names;
        {
            auto layers = st.layers.lock();
            for (auto& l : *layers) {
                if (l.kind == LayerKind::image || l.kind == LayerKind::item) continue;
                if (preset.border_radius) l.border_radius = std::max(*preset.border_radius, 0.0f);
                // Only the alpha of both colours changes, so switching a plate off keeps its
                // colour: {1, 2, 3, 200} becomes {1, 2, 3, 0}. Switching on gives 255, not the
                // earlier alpha.
                if (preset.bg_on) l.bg_rgba[3] = l.bg_rgba2[3] = *preset.bg_on ? 255 : 0;
                names.push_back(l.name);
            }
        }
        // Sent after the layers lock is released; the names were gathered for this.
        for (const auto& n : names) send_style_op(st, n);
    }
    if (preset.namecard) {
        *st.layout.namecard.lock() = *preset.namecard;
        // Takes the name-card lock itself, so the lock in the assignment above has to end with
        // that statement.
        share_namecard_style(st);
    }
    // Mode B or a frozen arrangement skips only the guide; the steps above have already taken
    // effect.
    if (!preset.guide || !config::layout_guide_enabled() || st.layout.mode_b.load() || arrangement_frozen(st)) return saved;
    for (const auto& [name, visual] : move_onto_guide(st, apply_layout_guide(st, *preset.guide)))
        send_layer_rect(st, name, visual.rect);
    return saved;
}

std::expected<void, std::string> delete_a_preset(const std::string& name) {
    std::lock_guard lock(g_file_mutex);
    auto list = load_a_presets();
    std::erase_if(list, [&](const APreset& p) { return p.name == name; });
    // On failure the picture is left alone, so an entry that is still in the file keeps its guide
    // picture.
    if (auto saved = save_a_presets(list); !saved) return saved;
    return save_preset_guide("a:" + name, std::nullopt);
}

}  // namespace mirun::app::layout
