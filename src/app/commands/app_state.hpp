#pragma once
// The value the desktop shell manages for the commands: the shared state, the way to the network
// thread, and the preview server's port and page token.
#include <cstdint>
#include <memory>
#include <string>

#include "app/net/session/net_command.hpp"
#include "app/state/state.hpp"

namespace mirun::app {

struct AppState {
    std::shared_ptr<SharedState> shared;
    net::NetSender net_tx;
    uint16_t preview_port = 0;
    std::string preview_token;
};

}  // namespace mirun::app
