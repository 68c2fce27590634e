#pragma once
// Where the service lives: the base URL, a room's WebSocket URL, and short random user ids.
#include <optional>
#include <string>
#include <string_view>

namespace mirun::signal {

// The service used when MIRUN_SIGNAL_BASE is unset: the local room service.
inline constexpr std::string_view kBuiltinSignalBase = "http://127.0.0.1:47800";
inline constexpr std::string_view kClientName = "zediz";
// What a failed connection says when the service refused the user id: another install holds it
// in the room.
inline constexpr std::string_view kUserIdInUse = "user id in use";

struct SignalConfig {
    std::string base;
    std::string room;
    std::string user_id;
    std::string client{kClientName};
    std::optional<std::string> vid;
    bool debug = false;
};

// MIRUN_SIGNAL_BASE unchanged (even empty) when set and valid UTF-8, else the built-in base.
// Read again at every call.
std::string signal_base();
// base = signal_base(), client "zediz", no vid, debug when MIRUN_NO_ANALYTICS is exactly "1".
SignalConfig make_signal_config(std::string_view room, std::string user_id);
// Six characters of A-Z and 2-9.
bool is_room_code(std::string_view room);
// The room's WebSocket URL; nothing for a room code that is not six of A-Z/2-9, since the code
// goes into the URL unencoded.
std::optional<std::string> signal_ws_url(const SignalConfig& config);
// The base with every trailing "/" removed, followed by path ("/turn-credentials", ...).
std::string service_url(std::string_view base, std::string_view path);
// 8 lower-case hex digits: the first 32 bits of a random UUID v4.
std::string new_short_id();

}  // namespace mirun::signal
