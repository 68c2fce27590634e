#pragma once
// Looping the selected, accepted and cached background video on the "roombg-video" thread; the
// compositor takes its frames from a one-frame slot that only the current player may fill.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::room_bg {

// Twice a second from the compositor: start or stop the player, expire stalled transfers, re-ask.
void roombg_video_tick(std::shared_ptr<SharedState> state);
void stop_room_bg_video(SharedState& state);
void stop_room_bg_video_if_playing(SharedState& state);
void report_play_failure(SharedState& state, uint64_t epoch, const std::string& hash, const std::string& err);
std::optional<std::string> wanted_room_bg_video(SharedState& state);
void request_offered_videos(SharedState& state);
void block_room_bg_video(SharedState& state, const std::string& policy);
void room_bg_video_player(std::shared_ptr<SharedState> state, uint64_t epoch, std::string hash);

}  // namespace mirun::app::room_bg
