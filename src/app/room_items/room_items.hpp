#pragma once
// Room items: names, the stores, the "roomitem" message both ways, the sweeps when an owner or
// the session goes, the frames the page hands back and their animation.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/layers/layer.hpp"
#include "base/video_frame.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::room_items {

using Json = nlohmann::ordered_json;

inline constexpr uint32_t kSlots = 3;
inline constexpr size_t kMaxItemUrlBytes = 700000;

std::string room_item_name(std::string_view owner, uint32_t slot);
std::optional<std::pair<std::string, uint32_t>> parse_item_name(std::string_view name);
bool validate_item_data_url(std::string_view url);
std::optional<NormRect> parse_item_rect(const Json& message);

// True when the URL was stored and queued for the page.
bool accept_room_item(SharedState& state, const std::string& name, std::string url, std::optional<NormRect> rect);
Json build_room_item_message(SharedState& state, uint32_t slot, const std::string& url, const std::string& name);
void on_roomitem_message(SharedState& state, const Json& message);
void send_my_room_items(SharedState& state, const std::optional<std::string>& to);
void remove_room_item(SharedState& state, const std::string& name);
void clear_owner_room_items(SharedState& state, std::string_view owner);
void clear_all_room_items(SharedState& state);

// Called with the name of a layer the completion created, so layout synchronisation places it.
using LayerAdded = std::function<void(const std::string& name)>;
// Ok(true) when this frame completed the item.
std::expected<bool, std::string> put_room_item_frame_impl(SharedState& state, const std::string& name, uint32_t index,
                                                          uint32_t total, uint32_t dur_ms, std::vector<uint8_t> pixels,
                                                          uint32_t width, uint32_t height, const LayerAdded& on_added);
bool store_room_item_frame(SharedState& state, const std::string& name, std::shared_ptr<const base::VideoFrame> frame);
void advance_room_item_frames(SharedState& state, uint32_t elapsed_ms);
// The compositor's measured tick in whole milliseconds, held to the u32 range.
uint32_t tick_elapsed_ms(double ms);

struct RoomItemInfo {
    std::string name;
    uint64_t frames = 0;
    uint64_t idx = 0;
};
std::vector<RoomItemInfo> list_room_items(SharedState& state);

}  // namespace mirun::app::room_items
