#pragma once
// What the room-background parts share: the video description and its JSON form, the wire check,
// the lookups on the selection and the receive policy.
#include "app/room_bg/cells/room_bg_cells.hpp"
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>


namespace mirun::signal {
struct RoombgVideoWire;
}
namespace mirun::app {
struct SharedState;
}

namespace mirun::app::room_bg {

inline constexpr const char* kVideoTarget = "mirun_app::roombg_video";

// Exactly 64 characters of 0-9 and a-f. Every path built from a hash goes through this.
bool valid_video_hash(std::string_view hash);

nlohmann::ordered_json video_meta_json(const RoomBgVideoMeta& m);
// Object (any key order, all five keys, no repeats, extra keys ignored) or an array of five.
std::expected<RoomBgVideoMeta, std::string> video_meta_from_json(const nlohmann::ordered_json& j);

std::optional<RoomBgVideoMeta> valid_video_wire(const signal::RoombgVideoWire& w);

std::optional<std::string> selected_video_of(SharedState& state, const std::string& owner);
std::optional<RoomBgVideoMeta> offered_video_of(SharedState& state, const std::string& owner);
bool video_owner_accepted(SharedState& state, const std::string& owner);

// The remembered policy, or "auto" when nothing is remembered.
std::string room_bg_recv_policy(SharedState& state);

}  // namespace mirun::app::room_bg
