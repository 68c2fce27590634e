#pragma once
// A room-wide photo asked for by another participant: only the current host's request arms a shot.
#include <cstdint>
#include <string>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

void handle_peer_photo_request(SharedState& state, const std::string& from, uint32_t sec);

}  // namespace mirun::app::net
