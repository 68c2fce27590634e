#pragma once
// A JSON value for one peer, as the session's peer queue carries it.
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace mirun::app::net {

// Sent over the peer's data channel when open, else through the service with "to".
struct PeerMessage {
    std::string peer;
    std::shared_ptr<nlohmann::json> value;
};

}  // namespace mirun::app::net
