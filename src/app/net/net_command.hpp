#pragma once
// What the rest of the program hands to the network thread "mirun-net": the page's commands over
// one unbounded channel, and JSON values for single peers.
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.hpp"

namespace mirun::app::net {

struct Join {
    std::string name;
    std::string room;
};
struct Leave {};
struct RestartPipeline {};

using NetCommand = std::variant<Join, Leave, RestartPipeline>;

// A JSON value for one peer: over its data channel when open, else through the service with "to".
struct PeerMessage {
    std::string peer;
    std::shared_ptr<nlohmann::json> value;
};

using NetSender = base::Channel<NetCommand>::Sender;
using NetReceiver = base::Channel<NetCommand>::Receiver;

}  // namespace mirun::app::net
