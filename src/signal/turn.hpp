#pragma once
// TURN servers handed out by the service, for the transport's ICE configuration.
#include <string>
#include <string_view>
#include <vector>

#include "signal/messages.hpp"

namespace mirun::signal {

// Same fields as the transport's IceServerEntry.
struct IceServerEntry {
    std::vector<std::string> urls;  // only "turn:" and "turns:" URLs, never empty
    std::string username;
    std::string credential;
    bool operator==(const IceServerEntry&) const = default;
};

// The "iceServers" entries of a reply; elements without a usable TURN URL or credentials are skipped.
std::vector<IceServerEntry> ice_servers_from_reply(const Json& reply);
// Who asks: the service hands its relays only to a member of a room, named by the room, its user
// id and its vid.
struct TurnMember {
    std::string room;
    std::string user_id;
    std::string vid;
};
// Blocks up to 3 s; every failure gives an empty list (STUN only) and a log line.
std::vector<IceServerEntry> fetch_turn_credentials(std::string_view base_url, const TurnMember& member = {});

}  // namespace mirun::signal
