#pragma once
// The lobby's neighbours over the program's own transport and signalling client.
#include <memory>

#include "app/net/session/lobby.hpp"

namespace mirun::app::net {

LobbyPorts default_lobby_ports(std::shared_ptr<SharedState> state, Runtime rt);

}  // namespace mirun::app::net
