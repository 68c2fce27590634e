#pragma once
// The network thread "mirun-net": it runs the lobby over its own run time, fed by the page's
// commands through one unbounded channel.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/net/session/lobby.hpp"
#include "app/net/session/net_command.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// The lobby's neighbours over the thread's run time; start-up passes the room side's real ones.
using LobbyPortsFactory = std::function<LobbyPorts(std::shared_ptr<SharedState>, Runtime)>;

// Starts "mirun-net" (never joined) with the network loop. Start-up stops on the error
// "spawn mirun-net thread".
std::expected<void, std::string> spawn_net_thread(std::shared_ptr<SharedState> state, NetReceiver rx,
                                                  LobbyPortsFactory ports);

// The thread body: builds the run time, blocks on the network loop, then shuts the run time down
// (which ends every task still on it).
void net_thread_main(std::shared_ptr<SharedState> state, NetReceiver rx, LobbyPortsFactory ports);

}  // namespace mirun::app::net
