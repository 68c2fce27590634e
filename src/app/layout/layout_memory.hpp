#pragma once
// The per-room memory of the shared arrangement: one small JSON file per room code, remembering
// each person's place and style by wire id, the z-order, the arrange mode and the name cards.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

struct LayoutSnapshot;

struct LayoutMemory {
    std::vector<std::string> order;           // front first, over every visit
    nlohmann::json room = nlohmann::json::object();    // "mode", "namecard", and unknown keys kept
    nlohmann::json people = nlohmann::json::object();  // wire id -> entry
};

// The ASCII letters and digits of the room code, in order.
std::string sanitize_room_name(std::string_view room);
std::optional<std::filesystem::path> layout_memory_path(std::string_view room);
std::optional<LayoutMemory> load_layout_memory(std::string_view room);
// Version 2 and the older {"snapshot":{...}} form.
std::optional<LayoutMemory> parse_layout_memory(std::string_view text);
// Compact, keys in byte order, "v": 2.
std::string layout_memory_text(const LayoutMemory& memory);
// The saved memory: what is remembered, overlaid with the snapshot (people only grow; absent
// people keep their places in the order).
LayoutMemory merge_layout_memory(LayoutMemory remembered, const LayoutSnapshot& snapshot,
                                 const std::optional<nlohmann::json>& namecard);
std::optional<std::string> current_room(SharedState& state);
// The current ids with those the remembered order knows put into its order, in place.
std::vector<std::string> reorder_known_ids(const std::vector<std::string>& current,
                                           const std::vector<std::string>& remembered);

// Saves the memory of the current room; never fails towards the caller.
void remember_room_layout(SharedState& state);
// What a save of the current room would merge into its file, as comparable text; none when a
// save would write nothing.
std::optional<std::string> room_layout_fingerprint(SharedState& state);

}  // namespace mirun::app::layout
