#pragma once
// The commands of the page reach the network thread "mirun-net" through one unbounded channel.
#include <expected>
#include <memory>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "base/channel.hpp"

namespace mirun::app {
struct SharedState;
}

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

// Starts "mirun-net" (never joined) with the network loop. Start-up stops on the error
// "spawn mirun-net thread".
std::expected<void, std::string> spawn_net_thread(std::shared_ptr<SharedState> state, NetReceiver rx);

// The thread body: builds the run time, blocks on the network loop, then shuts the run time down
// (which ends every task still on it).
void net_thread_main(std::shared_ptr<SharedState> state, NetReceiver rx);

}  // namespace mirun::app::net
