/*
 * Keeps named snapshots of the personal arrangement in one JSON file and puts them back into the
 * shared state. Storing builds an entry from the state, replaces or appends it in the loaded list,
 * writes the list and then saves the guide picture under "b:" plus the name. Applying fills the
 * state from an entry and saves that first; only with mode B on does it go on to the layers, in
 * the order visuals, guide, template, own visibility. Storing and deleting hold the file mutex
 * from load to save, so that neither overwrites the other's change.
 */
#include "app/arrangement/b_presets.hpp"

#include <algorithm>
#include <mutex>

#include "app/arrangement/b_templates.hpp"
#include "app/arrangement/mode_b.hpp"
#include "app/config/config.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "app/store/json_util.hpp"
#include "app/store/preset_file.hpp"
#include "app/store/layer_json.hpp"
#include "app/store/settings_json.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/log.hpp"

namespace mirun::app::arrangement {

namespace {

constexpr const char* kTarget = "mirun_app::mode_b";

// Every change loads, edits and writes the whole file.
std::mutex g_file_mutex;

// A missing key leaves its field at the default and an unknown key is skipped, but a known key of
// the wrong type fails the whole entry. An object with only a name thus gives a preset with no
// visuals, no order and no guide.
std::expected<BPreset, std::string> preset_of(const Json& e) {
    if (!e.is_object()) return std::unexpected("a preset is no object");
    BPreset p;
    for (auto it = e.begin(); it != e.end(); ++it) {
        const std::string& k = it.key();
        const Json& v = it.value();
        if (k == "name") {
            if (!v.is_string()) return std::unexpected("\"name\" is no text");
            p.name = v.get<std::string>();
        } else if (k == "settings") {
            // read_json_value hands back an error text when it fails and nothing when it succeeds,
            // so a value here means failure.
            if (auto err = read_json_value(v, p.settings)) return std::unexpected("settings: " + *err);
        } else if (k == "visual") {
            if (!v.is_object()) return std::unexpected("\"visual\" is no object");
            for (auto e2 = v.begin(); e2 != v.end(); ++e2) {
                LayerVisual lv;
                if (auto err = read_json_value(e2.value(), lv)) return std::unexpected("visual: " + *err);
                p.visual[e2.key()] = lv;
            }
        } else if (k == "order") {
            if (!v.is_array()) return std::unexpected("\"order\" is no list");
            for (const auto& s : v) {
                if (!s.is_string()) return std::unexpected("\"order\" holds no text");
                p.order.push_back(s.get<std::string>());
            }
        } else if (k == "guide") {
            // b_presets_text writes null for a preset without a guide, so null has to read back as
            // no guide and not as an error.
            if (v.is_null()) continue;
            auto g = layout::read_guide(v);
            if (!g) return std::unexpected(g.error());
            p.guide = std::move(*g);
        }
    }
    return p;
}

}  // namespace

// The keys written here must stay the ones preset_of reads: it skips unknown keys, so a key
// renamed on one side only would be lost without an error.
std::string b_presets_text(const std::vector<BPreset>& presets) {
    Json list = Json::array();
    for (const auto& p : presets) {
        Json e = Json::object();
        e["name"] = p.name;
        e["settings"] = to_json(p.settings);
        Json visual = Json::object();
        for (const auto& [k, v] : p.visual) visual[k] = to_json(v);
        e["visual"] = std::move(visual);
        e["order"] = p.order;
        e["guide"] = p.guide ? layout::guide_json(*p.guide) : Json(nullptr);
        list.push_back(std::move(e));
    }
    return dump_pretty(list);
}

std::expected<std::vector<BPreset>, std::string> parse_b_presets(std::string_view text) {
    return parse_preset_list<BPreset>(text, [](const auto& e) { return preset_of(e); });
}

std::vector<BPreset> load_b_presets() {
    auto path = b_presets_path();
    if (!path) return {};
    return load_preset_file<BPreset>(*path, parse_b_presets, kTarget, "B");
}

std::expected<void, std::string> save_b_presets(const std::vector<BPreset>& presets) {
    auto path = b_presets_path();
    // Without a path there is nowhere to write, and that counts as success.
    if (!path) return {};
    // The check handed over is the loading parser itself, so a file counts as readable here by the
    // same rules as in load_b_presets.
    return save_preset_file(*path, [](std::string_view t) { return parse_b_presets(t).has_value(); },
                     b_presets_text(presets), kTarget, "B");
}

BPreset build_b_preset(SharedState& st, const std::string& name) {
    // The records in b_visuals are refreshed only while mode B is on; otherwise they go into the
    // preset as they stand.
    if (st.layout.mode_b.load()) snapshot_b_visuals(st);
    BPreset p;
    p.name = name;
    p.settings = st.layout.app_b.snapshot();
    for (auto& [k, v] : st.layout.b_visuals.snapshot()) p.visual.emplace(k, v);
    p.order = st.layout.b_order.snapshot();
    if (config::layout_guide_enabled()) p.guide = layout::guide_layer_snapshot(st);
    return p;
}

std::expected<void, std::string> store_b_preset(SharedState& st, const std::string& name,
                                                const std::optional<std::string>& image) {
    BPreset entry = build_b_preset(st, name);
    // Copied because the entry is moved into the list before the log call at the end needs its
    // guide.
    const auto guide = entry.guide;
    {
        std::lock_guard lock(g_file_mutex);
        auto list = load_b_presets();
        // A preset of the same name is replaced where it stands, so it keeps its position; a new
        // one goes to the end.
        auto it = std::find_if(list.begin(), list.end(), [&](const BPreset& p) { return p.name == name; });
        if (it != list.end())
            *it = std::move(entry);
        else
            list.push_back(std::move(entry));
        // Returning here leaves the guide picture as it was when the list could not be written.
        if (auto saved = save_b_presets(list); !saved) return saved;
    }
    // With guides switched off the picture is dropped, and the call below is then the same one
    // delete_b_preset makes.
    const auto shown = config::layout_guide_enabled() ? image : std::nullopt;
    auto saved = layout::save_preset_guide("b:" + name, shown);
    layout::log_layout_guide_saved("b", name, guide, shown);
    return saved;
}

namespace {

// Layers the preset knows keep its look; the others the guide matched take their slot, and the
// template step then keeps them there because their records are in b_visuals.
void place_layers_on_guide(SharedState& st, const BPreset& preset) {
    if (!preset.guide || !config::layout_guide_enabled()) return;
    auto places = layout::apply_layout_guide(st, *preset.guide);
    // If the preset has a visual for layer "a" and the guide matched "a" and "b", only "b" is
    // moved and recorded below.
    std::erase_if(places, [&](const auto& p) { return preset.visual.contains(p.first); });
    const auto moved = layout::move_onto_guide(st, places);
    auto visuals = st.layout.b_visuals.lock();
    for (const auto& [name, visual] : moved) (*visuals)[name] = visual;
}

}  // namespace

std::expected<bool, std::string> apply_b_preset_by_name(SharedState& st, const std::string& name) {
    const auto list = load_b_presets();
    auto it = std::find_if(list.begin(), list.end(), [&](const BPreset& p) { return p.name == name; });
    if (it == list.end()) return false;
    if (auto saved = apply_b_preset_data(st, *it); !saved) return std::unexpected(saved.error());
    return true;
}

std::expected<void, std::string> apply_b_preset_data(SharedState& st, const BPreset& preset) {
    // Settings, visuals and order are all set before save_appearance runs. A failed save does not
    // stop the rest; its error is returned at the end.
    st.layout.app_b.set(preset.settings);
    {
        Map<std::string, LayerVisual> visuals(preset.visual.begin(), preset.visual.end());
        st.layout.b_visuals.set(std::move(visuals));
    }
    st.layout.b_order.set(preset.order);
    std::expected<void, std::string> saved = save_appearance(st);
    // With mode B off only the stored arrangement changes and the layers on screen are left alone.
    if (!st.layout.mode_b.load()) return saved;
    apply_b_visuals(st);
    // Has to come before retemplate_b, which gives the template's slot to a layer without a record
    // and ends by taking new records from the layers.
    place_layers_on_guide(st, preset);
    // The template is the preset's, already saved above: this saves nothing new.
    (void)retemplate_b(st, preset.settings.template_name, false);
    update_b_self_visibility(st);
    return saved;
}

std::expected<void, std::string> delete_b_preset(const std::string& name) {
    std::lock_guard lock(g_file_mutex);
    auto list = load_b_presets();
    // Removes every entry of that name. An unknown name is no error: the list is written again
    // unchanged.
    std::erase_if(list, [&](const BPreset& p) { return p.name == name; });
    if (auto saved = save_b_presets(list); !saved) return saved;
    return layout::save_preset_guide("b:" + name, std::nullopt);
}

std::vector<std::string> list_b_presets() {
    std::vector<std::string> out;
    for (const auto& p : load_b_presets()) out.push_back(p.name);
    return out;
}

}  // namespace mirun::app::arrangement
