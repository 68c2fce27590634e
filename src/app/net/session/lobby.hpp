#pragma once
// The lobby: the body of the network loop. It waits for a join, prepares the real-time stack at
// the first join and runs one room session after another.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/net/cells/peer_message.hpp"
#include "app/net/session/net_command.hpp"
#include "app/net/session/runtime.hpp"
#include "app/net/session/session.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// What the lobby builds on: the transport, the publishing side and the signalling service.
struct LobbyPorts {
    // Once, at the first join: the transport and the tasks that live as long as the loop. An
    // error ends the lobby.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(const std::string& user_id)> prepare;
    // Each session: drains the messages for single peers queued during that session.
    std::function<void(base::Channel<PeerMessage>::Receiver)> forward_peer_messages;
    // Each session: what to publish (a task that starts later, and the size published now).
    std::function<boost::asio::awaitable<std::pair<std::optional<PipelineHandle>, NatSize>>()> choose_local_source;
    // Each session: the connected session's neighbours for this room.
    std::function<SessionPorts(const std::string& name, const std::string& room)> session_ports;
    std::function<void()> start_vad;
    // When the loop ends after a first join: lets the long-lived tasks end while the run time runs.
    std::function<boost::asio::awaitable<void>()> finish;
    std::function<void()> flush_ice_stats;
};

// Success when the command channel closes while waiting; an error only when the transport
// cannot be built at the first join.
boost::asio::awaitable<std::expected<void, std::string>> run_lobby(std::shared_ptr<SharedState> state,
                                                                   NetReceiver rx, LobbyPorts ports);

}  // namespace mirun::app::net
