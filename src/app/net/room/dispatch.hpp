#pragma once
// The room-event dispatcher: every event of the signalling connection goes to its handler here,
// one at a time in arrival order.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "app/net/room/events.hpp"

namespace mirun::signal {
struct SignalEvent;
}

namespace mirun::app::net {

struct DispatchPorts {
    RoomEventPorts room;
    // The transport's answer to an offer, and the application of an answer or a candidate.
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(const std::string& from,
                                                                          const std::string& sdp)>
        remote_offer, remote_answer;
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(const std::string& from,
                                                                          const nlohmann::json& candidate)>
        remote_candidate;
    // A relayed message that is no server message (layout operations and the like).
    std::function<void(const nlohmann::json& value)> layout_message;
    // A peer asks for the background video this participant offers.
    std::function<void(const std::string& from, const std::string& hash)> roombgv_req;
};

// Fails when the room-joined handling fails, when the own name card cannot be queued for a
// newcomer, or when an offer, answer or candidate cannot be applied.
boost::asio::awaitable<std::expected<void, std::string>> handle_server_message(SharedState& state,
                                                                               RoomEventMemo& memo,
                                                                               DispatchPorts& ports,
                                                                               const signal::SignalEvent& event,
                                                                               bool& joined_once);

}  // namespace mirun::app::net
