/*
 * Records where participants' layers stand as a list of slots, and later pairs those slots with
 * whatever layers are present. A snapshot turns the layers into a guide, guide_json and read_guide
 * carry it to and from its record, and match_guide pairs slots with layers both for applying the
 * guide and for showing it. Applying takes two steps: apply_layout_guide only works out the
 * places, and move_onto_guide writes them into the layers. Pictures go a separate way, through one
 * JSON file that is read and rewritten whole under a mutex.
 */
#include "app/layout/preset_guides.hpp"

#include <mutex>
#include <system_error>

#include "app/config/config.hpp"
#include "app/layout/authority.hpp"
#include "app/state/state.hpp"
#include "app/store/layer_json.hpp"
#include "app/store/settings.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_guide";
// Both bounds count the whole data URL, prefix included. The prefix "data:image/jpeg;base64," is
// 23 characters, so a URL with nothing after it falls one short.
constexpr size_t kMinImageBytes = 24;
constexpr size_t kMaxImageBytes = 400000;
// Above what one person's presets fill: some 300 A and 300 B presets, each with a picture of
// the largest size taken. A larger file is not read, and kept aside before the next save.
constexpr size_t kMaxGuideFileBytes = 256u << 20;

// Every change loads, edits and writes the whole file.
std::mutex g_file_mutex;

// Excludes by kind, so a kind added to LayerKind later takes a slot unless it is listed here.
// Snapshot and matching share this test and must keep doing so, or slots would be stored that no
// candidate can fill.
bool takes_slot(const LayerState& l) {
    return l.kind != LayerKind::game_screen && l.kind != LayerKind::image && l.kind != LayerKind::item;
}

std::expected<GuideSlot, std::string> read_slot(const Json& j) {
    if (!j.is_object()) return std::unexpected("a guide slot is no object");
    GuideSlot s;
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& k = it.key();
        std::optional<JsonError> err;
        if (k == "rect") err = read_json_value(it.value(), s.rect);
        else if (k == "owner") err = read_json_value(it.value(), s.owner);
        else if (k == "owner_name") err = read_json_value(it.value(), s.owner_name);
        if (err) return std::unexpected("guide slot " + k + ": " + *err);
    }
    return s;
}

// A copy of what matching needs from a layer, so that match_guide runs without holding the layers
// lock. The result may therefore be out of date by the time it is used.
struct Candidate {
    std::string name;
    std::string owner;
    std::string display_name;
    bool locked = false;
    bool taken = false;
};

std::vector<Candidate> candidates(SharedState& st) {
    const WireIds ids = wire_ids(st);
    std::vector<Candidate> out;
    auto layers = st.layers.lock();
    for (const auto& l : *layers)
        if (takes_slot(l)) out.push_back({l.name, ids.of(l).value_or(""), l.display_name, l.locked});
    return out;
}

// Tests the prefix and the length only; the payload is not decoded. The first starts_with proves
// there are 16 characters, so substr(16) cannot throw.
bool good_image(const std::optional<std::string>& image) {
    return image && image->starts_with("data:image/jpeg;") &&
           std::string_view(*image).substr(16).starts_with("base64,") && image->size() >= kMinImageBytes &&
           image->size() <= kMaxImageBytes;
}

// Accepts only a flat object of strings. It serves both loading and the check that
// save_preset_guide hands to replace_data_file, so the two agree on what a readable file is.
// Nesting is tested before the parser sees the text.
std::expected<Json, std::string> parse_guides(std::string_view text) {
    if (!base::json_nesting_within(text)) return std::unexpected(std::string("nested too deeply"));
    auto j = parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_object()) return std::unexpected("invalid type: " + json_type_name(*j) + ", expected a map");
    for (const auto& v : *j)
        if (!v.is_string()) return std::unexpected("a guide picture is no text");
    return *j;
}

// The file's object; an unreadable or unparsable file counts as empty.
Json load_guides(const std::filesystem::path& path) {
    auto text = base::read_file(path, kMaxGuideFileBytes);
    if (!text) {
        base::log::warn(kTarget, "プリセットガイド画像の読込に失敗（空扱い） e={}", text.error());
        return Json::object();
    }
    // Reading succeeded but gave no text: an empty object, without the warning that a real read
    // error gets.
    if (!*text) return Json::object();
    auto j = parse_guides(**text);
    if (!j) {
        base::log::warn(kTarget, "プリセットガイド画像の読込に失敗（空扱い） e={}", j.error());
        return Json::object();
    }
    return std::move(*j);
}

}  // namespace

Json guide_json(const PresetGuide& guide) {
    Json slots = Json::array();
    for (const auto& s : guide.slots) {
        Json e = Json::object();
        e["rect"] = to_json(s.rect);
        e["owner"] = s.owner;
        e["owner_name"] = s.owner_name;
        slots.push_back(std::move(e));
    }
    Json j = Json::object();
    j["slots"] = std::move(slots);
    return j;
}

// One bad slot fails the whole record, so a caller never gets a guide with some slots silently
// dropped, which would shift the numbering of the rest.
std::expected<PresetGuide, std::string> read_guide(const Json& j) {
    if (!j.is_object()) return std::unexpected("\"guide\" is no object");
    PresetGuide g;
    for (auto it = j.begin(); it != j.end(); ++it) {
        if (it.key() != "slots") continue;
        if (!it.value().is_array()) return std::unexpected("\"slots\" is no list");
        for (const auto& e : it.value()) {
            auto s = read_slot(e);
            if (!s) return std::unexpected(s.error());
            g.slots.push_back(std::move(*s));
        }
    }
    return g;
}

PresetGuide guide_layer_snapshot(SharedState& st) {
    PresetGuide g;
    const WireIds ids = wire_ids(st);
    auto layers = st.layers.lock();
    for (const auto& l : *layers)
        if (takes_slot(l)) g.slots.push_back({l.rect, ids.of(l).value_or(""), l.display_name});
    return g;
}

// The result runs parallel to guide.slots, and callers use the same index for both. The id pass
// finishes for every slot before names are tried: with slots {"gone", "Bo"} and {"u4", ""} and u4
// shown as "Bo", the second slot gets u4 and the first stays empty, though it comes earlier.
std::vector<SlotMatch> match_guide(SharedState& st, const PresetGuide& guide) {
    auto cands = candidates(st);
    std::vector<SlotMatch> out(guide.slots.size());
    auto take = [&](size_t slot, Candidate& c, GuideMatch by) {
        c.taken = true;
        // Locked layers are matched too and use up their slot; whether to move them is left to the
        // caller.
        out[slot] = {by, c.name, c.locked};
    };
    for (size_t i = 0; i < guide.slots.size(); ++i) {
        const auto& owner = guide.slots[i].owner;
        if (owner.empty()) continue;
        for (auto& c : cands)
            if (!c.taken && c.owner == owner) {
                take(i, c, GuideMatch::id);
                break;
            }
    }
    for (size_t i = 0; i < guide.slots.size(); ++i) {
        const auto& s = guide.slots[i];
        if (out[i].by != GuideMatch::none || s.owner_name.empty()) continue;
        // A present owner already taken keeps its slot empty rather than borrowing a namesake.
        bool owner_present = false;
        for (const auto& c : cands) owner_present = owner_present || (!s.owner.empty() && c.owner == s.owner);
        if (owner_present) continue;
        Candidate* only = nullptr;
        size_t shown = 0;
        for (auto& c : cands)
            if (c.display_name == s.owner_name) {
                // Counts taken candidates as well. If two layers show "Ann" and one was matched by
                // id, the name still counts as shared, and the other is not picked by elimination.
                ++shown;
                only = &c;
            }
        if (shown == 1 && !only->taken) take(i, *only, GuideMatch::name);
    }
    return out;
}

std::vector<std::pair<std::string, LayerVisual>> move_onto_guide(SharedState& st,
                                                                 const std::vector<std::pair<std::string, NormRect>>& places) {
    std::vector<std::pair<std::string, LayerVisual>> moved;
    // Held over the whole loop, so all places change under one lock. The locked flag is tested
    // again here because a layer may have been locked since the places were worked out.
    auto layers = st.layers.lock();
    for (const auto& [name, rect] : places)
        for (auto& l : *layers)
            if (l.name == name && !l.locked) {
                l.rect = rect;
                moved.emplace_back(name, visual_from_layer(l));
                break;
            }
    return moved;
}

// Moves nothing itself. The log counts matches, not moves: two slots matched by id, one of them on
// a locked layer, give matched_id=2 but one place returned.
std::vector<std::pair<std::string, NormRect>> apply_layout_guide(SharedState& st, const PresetGuide& guide) {
    const auto matches = match_guide(st, guide);
    size_t by_id = 0, by_name = 0, none = 0;
    std::vector<std::pair<std::string, NormRect>> out;
    for (size_t i = 0; i < matches.size(); ++i) {
        const auto& m = matches[i];
        if (m.by == GuideMatch::id) ++by_id;
        else if (m.by == GuideMatch::name) ++by_name;
        else ++none;
        if (m.by != GuideMatch::none && !m.locked) out.emplace_back(m.layer, guide.slots[i].rect);
    }
    base::log::info(kTarget, "layout guide applied matched_id={} matched_name={} unmatched={}", by_id, by_name, none);
    return out;
}

// Empty without a data directory. Saving then returns success with nothing stored, and loading
// finds no picture.
std::optional<std::filesystem::path> preset_guides_path() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / "preset_guides.json";
}

std::expected<void, std::string> save_preset_guide(const std::string& key, const std::optional<std::string>& image) {
    auto path = preset_guides_path();
    if (!path) return {};
    std::lock_guard lock(g_file_mutex);
    Json guides = load_guides(*path);
    if (good_image(image)) {
        guides[key] = *image;
    } else {
        // Removing an absent key leaves the file untouched. That includes a file that could not be
        // read, since it loads as empty.
        if (!guides.contains(key)) return {};
        guides.erase(key);
    }
    // Pictures this run could not see are not replaced unless kept.
    return replace_data_file(*path, guides.dump(), kMaxGuideFileBytes,
                             [](std::string_view t) { return parse_guides(t).has_value(); }, kTarget,
                             "プリセットガイド画像の保存に失敗");
}

std::optional<std::string> load_preset_guide_image(const std::string& key) {
    auto path = preset_guides_path();
    if (!path) return std::nullopt;
    std::lock_guard lock(g_file_mutex);
    const Json guides = load_guides(*path);
    auto it = guides.find(key);
    if (it == guides.end()) return std::nullopt;
    // parse_guides let only strings through, so get cannot meet another type and throw.
    return it->get<std::string>();
}

void log_layout_guide_saved(std::string_view kind, std::string_view name, const std::optional<PresetGuide>& guide,
                            const std::optional<std::string>& image) {
    if (!guide) return;
    base::log::info(kTarget, "layout guide saved kind={} name={} slots={} image_bytes={}", kind, name,
                    guide->slots.size(), image ? image->size() : 0);
}

Json preset_guide_view(SharedState& st, std::string_view kind, const std::optional<PresetGuide>& guide,
                       const std::string& name) {
    if (!config::layout_guide_enabled() || !guide) return Json(nullptr);
    // Matched anew on each call against the layers now present, so matched_by tells what applying
    // the guide at this moment would find. A match on a locked layer is shown like any other.
    const auto matches = match_guide(st, *guide);
    Json slots = Json::array();
    for (size_t i = 0; i < guide->slots.size(); ++i) {
        const auto& s = guide->slots[i];
        Json e = Json::object();
        e["n"] = i + 1;
        e["rect"] = to_json(s.rect);
        e["owner"] = s.owner;
        e["owner_name"] = s.owner_name;
        e["matched_by"] = matches[i].by == GuideMatch::id     ? "id"
                          : matches[i].by == GuideMatch::name ? "name"
                                                              : "none";
        slots.push_back(std::move(e));
    }
    // The key is kind, colon and name, for example "a:Talk"; a picture is found only if it was
    // saved under exactly this form.
    auto image = load_preset_guide_image(std::string(kind) + ":" + name);
    Json j = Json::object();
    j["image"] = image ? Json(*image) : Json(nullptr);
    j["slots"] = std::move(slots);
    return j;
}

}  // namespace mirun::app::layout
