#pragma once
// Messages between two participants directly: what arrives on a peer's data channel, sending one
// message to one peer, and the own-echo test of the source-crop receivers.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "signal/messages.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// "from" becomes the channel's peer, whatever the peer wrote there. The source-crop kinds go to
// their handlers, other known kinds are dropped, the rest go to the layout receiver.
void handle_dc_app_message(SharedState& state, const std::string& peer, nlohmann::json message);
// The session's peer-message queue when a session runs, else the service with "to"; never fails.
void send_app_message(SharedState& state, const std::string& peer, nlohmann::json message);
bool is_self(SharedState& state, std::string_view from);

// "composelock", "srcrect", "trimcmd", "sharecmd" and "dispsize", from the data channel or the
// service. False for every other kind.
bool handle_source_crop_message(SharedState& state, const signal::ServerMessage& message);

}  // namespace mirun::app::layout
