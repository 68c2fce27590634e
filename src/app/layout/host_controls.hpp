#pragma once
// The host's controls over the whole room: the frame-rate cap, handing the role over, the room
// lock, removing a participant and who arranges the shared layout. Each does nothing unless this
// participant is the host, makes its local change, and tells the room in one message.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// 60 lifts the cap; a cap of 0 is stored as 1.
void set_host_fps_cap(SharedState& state, uint32_t cap);
inline constexpr const char* kHostGoneNotice = "そのメンバーはルームを出たため、ホストを譲れません";
// Refused with an error text while the signalling connection is down, and when the service no
// longer lists the target: the role would move here only and the room would be left without an
// acting host.
std::expected<void, std::string> transfer_host(SharedState& state, std::string_view target);
// The service answers with the room-lock state; nothing changes here.
void toggle_room_lock(SharedState& state, bool locked);
void send_arrange_mode(SharedState& state, std::string_view mode);
// Only for 300 s or -1 (for as long as the room exists).
void send_room_kick(SharedState& state, std::string_view target, int64_t duration);

}  // namespace mirun::app::layout
