#pragma once
// The rules of the connected session that need no connection: the kick notice and the
// reconnection back-off.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace mirun::app::net {

// "until" of a kick: outer nothing = absent, inner nothing = null, else milliseconds since the epoch.
using KickUntil = std::optional<std::optional<int64_t>>;
std::string kick_notice(const KickUntil& until, int64_t now_ms);

inline constexpr uint32_t kReconnectLimit = 8;

// The session notice of an entry refused because the room is locked.
inline constexpr const char* kRoomLockedNotice = "このルームはロックされています";
// ... and because the room is full.
inline constexpr const char* kRoomFullNotice = "このルームは満員です（定員8人）";
// ... and because another install holds this user id in the room.
inline constexpr const char* kUserIdInUseNotice = "このユーザーIDはこのルームで別の端末が使っています";
inline constexpr const char* kReplacedNotice =
    "同じユーザーが別の接続（別ウィンドウ/OBS等）で入室したため、この接続を終了しました";

// Counts reconnection attempts across drops. The count starts again only when a connection that
// had lasted at least 10 s drops; a successful reconnection alone does not reset it.
class ReconnectBackoff {
public:
    // An established connection dropped after `lived` (negative when the clock went back).
    // Returns the wait before the next attempt, or nothing when the attempts are used up.
    std::optional<std::chrono::milliseconds> on_connection_lost(std::chrono::steady_clock::duration lived);
    // A reconnection attempt failed.
    std::optional<std::chrono::milliseconds> on_attempt_failed();
    uint32_t attempts() const { return attempts_; }

private:
    std::optional<std::chrono::milliseconds> next();
    uint32_t attempts_ = 0;
};

}  // namespace mirun::app::net
