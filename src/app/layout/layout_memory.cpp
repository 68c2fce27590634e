#include "app/layout/layout_memory.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "app/layout/layout_sync.hpp"
#include "app/layout/snapshot.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";
// Thousands of people with their styles. The file is read, merged and synced again at every save
// (each departure, each name card), so a larger one is not merged: it is kept aside before the next
// save replaces it.
constexpr size_t kMaxLayoutMemoryBytes = 4u << 20;

// A save reads, merges and writes the whole file; two saves of one room (the window closing while
// a peer leaves) must not interleave, or the later write drops what the earlier one merged.
std::mutex& save_mutex(const std::filesystem::path& path) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::lock_guard l(table_mutex);
    auto& m = table[path.string()];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

bool is_integer_two(const Json& v) {
    return (v.is_number_unsigned() && v.get<uint64_t>() == 2) || (v.is_number_integer() && v.get<int64_t>() == 2);
}

std::optional<Json> namecard_json(SharedState& st) {
    std::optional<NamecardSettings> settings;
    if (st.layout.mode_b.load()) settings = *st.layout.a_namecard.lock();
    if (!settings) settings = *st.layout.namecard.lock();
    auto j = Json::parse(namecard_settings_json_text(*settings), nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
}

}  // namespace

std::string sanitize_room_name(std::string_view room) {
    std::string out;
    for (char c : room)
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) out.push_back(c);
    return out;
}

std::optional<std::filesystem::path> layout_memory_path(std::string_view room) {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / ("layout-" + sanitize_room_name(room) + ".json");
}

std::optional<LayoutMemory> parse_layout_memory(std::string_view text) {
    if (!base::json_nesting_within(text)) return std::nullopt;
    Json j = Json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object() || j.empty()) return std::nullopt;
    LayoutMemory m;
    // Moved out, not copied: a room remembers up to thousands of people.
    auto read_body = [&](Json& body, const char* people_key) {
        if (auto it = body.find("order"); it != body.end()) m.order = json_array_to_strings(*it);
        if (auto it = body.find(people_key); it != body.end() && it->is_object()) m.people = std::move(*it);
    };
    if (auto v = j.find("v"); v != j.end() && is_integer_two(*v)) {
        if (auto it = j.find("room"); it != j.end() && it->is_object()) m.room = std::move(*it);
        read_body(j, "people");
        return m;
    }
    auto snap = j.find("snapshot");
    if (snap == j.end()) return std::nullopt;
    if (snap->is_object()) {
        if (auto mode = snap->find("mode"); mode != snap->end()) m.room["mode"] = *mode;
        read_body(*snap, "layers");
    }
    return m;
}

std::optional<LayoutMemory> load_layout_memory(std::string_view room) {
    auto path = layout_memory_path(room);
    if (!path) return std::nullopt;
    auto text = read_data_file(*path, kMaxLayoutMemoryBytes);
    if (!text || !*text) return std::nullopt;
    return parse_layout_memory(**text);
}

std::string layout_memory_text(const LayoutMemory& m) {
    // The members written one by one in their sorted order, so the people are not copied into a
    // document of their own first.
    auto dump = [](const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); };
    std::string out = R"({"order":)";
    out += dump(Json(m.order));
    out += R"(,"people":)";
    out += dump(m.people);
    out += R"(,"room":)";
    out += dump(m.room);
    out += R"(,"v":2})";
    return out;
}

LayoutMemory merge_layout_memory(LayoutMemory m, const LayoutSnapshot& snap, const std::optional<Json>& namecard) {
    if (!m.room.is_object()) m.room = Json::object();
    m.room["mode"] = snap.mode;
    if (namecard) m.room["namecard"] = *namecard;
    for (auto it = snap.layers.begin(); it != snap.layers.end(); ++it) {
        auto known = m.people.find(it.key());
        if (known == m.people.end()) m.people[it.key()] = it.value();
        else if (known->is_object() && it->is_object()) merge_json_objects(*known, it.value());
    }
    std::vector<std::string> order = snap.order;
    std::unordered_set<std::string> placed(order.begin(), order.end());
    for (size_t i = 0; i < m.order.size(); ++i) {
        const std::string& id = m.order[i];
        if (!placed.insert(id).second) continue;
        // A remembered order naming an id twice can point past the end: the id then goes last.
        order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(i, order.size())), id);
    }
    m.order = std::move(order);
    return m;
}

std::optional<std::string> current_room(SharedState& st) {
    std::string room = st.diag.session_log.lock()->room;
    if (room.empty()) return std::nullopt;
    return room;
}

std::vector<std::string> reorder_known_ids(const std::vector<std::string>& current,
                                           const std::vector<std::string>& remembered) {
    std::unordered_map<std::string, size_t> rank;
    for (size_t i = 0; i < remembered.size(); ++i) rank.try_emplace(remembered[i], i);
    std::vector<size_t> positions;
    std::vector<std::string> known;
    for (size_t i = 0; i < current.size(); ++i) {
        if (!rank.contains(current[i])) continue;
        positions.push_back(i);
        known.push_back(current[i]);
    }
    std::stable_sort(known.begin(), known.end(),
                     [&](const std::string& a, const std::string& b) { return rank.at(a) < rank.at(b); });
    std::vector<std::string> out = current;
    for (size_t k = 0; k < positions.size(); ++k) out[positions[k]] = known[k];
    return out;
}

namespace {

// What a save merges into the file: the snapshot of the people this room may remember.
std::optional<LayoutSnapshot> snapshot_to_remember(SharedState& st) {
    auto snap = build_layout_snapshot(st);
    if (!snap) return std::nullopt;
    if (!st.layout.mode_b.load()) {
        // Only people already offered their remembered place: a layer that appeared meanwhile
        // must not overwrite the place the host is about to restore.
        const auto seen = st.layout.layout_host.lock()->restore_seen;
        for (auto it = snap->layers.begin(); it != snap->layers.end();) {
            if (seen.contains(it.key())) ++it;
            else it = snap->layers.erase(it);
        }
    }
    return snap;
}

}  // namespace

std::optional<std::string> room_layout_fingerprint(SharedState& st) {
    const auto room = current_room(st);
    if (!room) return std::nullopt;
    const auto snap = snapshot_to_remember(st);
    if (!snap) return std::nullopt;
    const auto namecard = namecard_json(st);
    return Json{{"room", *room}, {"order", snap->order}, {"layers", snap->layers}, {"mode", snap->mode},
                {"namecard", namecard.value_or(Json())}}
        .dump(-1, ' ', false, Json::error_handler_t::replace);
}

void remember_room_layout(SharedState& st) {
    const auto room = current_room(st);
    if (!room) return;
    const auto path = layout_memory_path(*room);
    if (!path) return;
    std::lock_guard serial(save_mutex(*path));
    // Read once here: a file this run cannot use is kept aside by the save below.
    auto text = read_data_file(*path, kMaxLayoutMemoryBytes);
    std::optional<LayoutMemory> loaded = text && *text ? parse_layout_memory(**text) : std::nullopt;
    const bool usable = loaded.has_value();
    LayoutMemory remembered = std::move(loaded).value_or(LayoutMemory{});
    auto snap = snapshot_to_remember(st);
    if (!snap) return;
    const LayoutMemory merged = merge_layout_memory(std::move(remembered), *snap, namecard_json(st));
    if (!replace_data_file(*path, layout_memory_text(merged), kMaxLayoutMemoryBytes,
                           [usable](std::string_view) { return usable; }, kTarget,
                           "ルームのレイアウト記憶の保存に失敗 path=" + path->string()))
        return;
    base::log::info(kTarget, "ルームのレイアウト記憶を更新 path={} n={}", path->string(), merged.people.size());
}

}  // namespace mirun::app::layout
