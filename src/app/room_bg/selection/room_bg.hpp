#pragma once
// Room backgrounds: the own offer, the host's choice and how this participant follows it under
// its receive policy, the remembered background file, and the status the page polls.
#include "app/room_bg/cells/room_bg_cells.hpp"
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <vector>


namespace mirun::signal {
struct RoombgVideoWire;
}
namespace mirun::app {
struct SharedState;
}

namespace mirun::app::room_bg {

inline constexpr const char* kDisabled = "背景共有は無効化されています（MIRUN_ROOMBG=0）";
inline constexpr const char* kVideoDisabled = "動画背景は無効化されています（MIRUN_ROOMBG_VIDEO=0）";
inline constexpr size_t kImageMax = 700000;

// The "room_bg" object of the state query.
nlohmann::ordered_json room_bg_status_json(SharedState& state);

// FNV-1a of the data URL as 8 hex digits, then ":" and 16 digits of the video hash when there is one.
std::string room_bg_rev(const std::string& img, const std::optional<RoomBgVideoMeta>& video);
// At least 11 bytes, at most 700000, "data:image/" and one of png, jpeg, gif, webp.
bool valid_room_bg_image(const std::string& img);

// The own offer (image, optional source and crop, optional video), or its withdrawal.
std::expected<void, std::string> offer_room_bg(SharedState& state, const std::optional<std::string>& img,
                                               const std::optional<std::string>& source,
                                               const std::optional<std::vector<double>>& crop,
                                               const std::optional<RoomBgVideoMeta>& video);
std::expected<void, std::string> set_my_room_bg_video(SharedState& state, const std::string& mp4_b64,
                                                      const std::string& poster);
std::expected<void, std::string> use_remembered_room_bg(SharedState& state);
void set_room_bg_prefs(SharedState& state, std::optional<bool> auto_offer, std::optional<bool> remember);
nlohmann::json room_bg_candidates_json(SharedState& state);
std::expected<void, std::string> select_room_bg(SharedState& state, const std::string& owner);
std::expected<void, std::string> set_room_bg_recv_policy(SharedState& state, const std::string& policy);
void confirm_room_bg(SharedState& state, bool accept);
nlohmann::json take_pending_room_bg(SharedState& state);
std::expected<void, std::string> set_room_bg_pixels(SharedState& state, const std::string& owner,
                                                    const std::string& rgba_b64, uint32_t width, uint32_t height);

void apply_room_bg_image(SharedState& state, const std::string& owner);
void queue_room_bg_decode(SharedState& state, const std::string& owner);
void store_room_bg_by_hash(SharedState& state, const std::string& owner);
void on_room_bg_select(SharedState& state, const std::string& owner, const std::string& rev);
bool clear_room_bg_pending_confirm(SharedState& state, const std::string& owner);

// Room events.
void on_roombg_offer(SharedState& state, const std::string& from, const std::optional<std::string>& img,
                     const std::string& name, const std::optional<signal::RoombgVideoWire>& video);
void accept_roombg_select(SharedState& state, const std::string& from, const std::string& owner,
                          const std::string& rev);
void forget_peer_room_bg(SharedState& state, const std::string& peer);
// At room-joined: the own offer becomes a candidate; the restored one is selected by a host.
void register_own_room_bg(SharedState& state);

// roombg.json.
std::optional<RememberedRoomBg> parse_remembered_room_bg(std::string_view text);
std::optional<RememberedRoomBg> load_remembered_room_bg();
void save_remembered_room_bg(SharedState& state);
nlohmann::ordered_json remembered_room_bg_json(const RememberedRoomBg& r);
// Start-up: remembered settings, the auto offer, and no leftovers of killed transfers.
void restore_room_bg(SharedState& state);

}  // namespace mirun::app::room_bg
