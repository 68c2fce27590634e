#pragma once
// What "/turn-credentials" hands out, and to whom: only to a member of a room, named by the room,
// its user id and its vid. With a shared secret the relay also knows, each member gets a user
// name and password of its own that expire (the TURN REST convention: the name is
// "<expiry in Unix seconds>:<user id>", the password the Base64 of its HMAC-SHA1 under the
// secret); without one, the static pair the service was given.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::room_service {

// Long enough for an evening in one room: a relay refuses to refresh an allocation past it.
inline constexpr int64_t kTurnCredentialSeconds = 24 * 3600;

struct TurnAsk {
    std::string room;
    std::string user_id;
    std::string vid;
};
// The asker named in "/turn-credentials?room=R&userId=U&vid=V"; nothing when a part is missing.
std::optional<TurnAsk> turn_ask_of(std::string_view target);

struct TurnConfig {
    std::string url;
    std::string username, credential;  // the static pair
    std::string secret;                // when set, instead of the pair
};
// The "iceServers" array for `user_id` at `now_s`: empty without a relay URL.
nlohmann::json turn_servers(const TurnConfig& config, std::string_view user_id, int64_t now_s);
// Base64 of HMAC-SHA1(secret, username).
std::string turn_rest_password(std::string_view secret, std::string_view username);

}  // namespace mirun::room_service
