#pragma once
// The connected room session: one joined room from the first signalling connection to its end,
// with reconnection after drops while the peer-to-peer connections go on.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/net/session/net_command.hpp"
#include "app/net/session/session_rules.hpp"
#include "base/channel.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// RoomLocked, RoomFull: the service refused the first entry because the room is locked, or full.
// UserIdInUse: the service refused the user id, held by another install.
enum class SessionEnd { Left, Replaced, Kicked, RoomLocked, RoomFull, UserIdInUse };

// What the session needs to tell apart among one connection's events; everything else goes
// whole to the room-event dispatcher.
struct SessionEvent {
    enum class Kind { Kicked, Closed, Room, RoomLocked, RoomFull };
    Kind kind = Kind::Room;
    KickUntil until;                 // Kicked
    bool replaced = false;           // Closed: the service closed with 1000 "replaced"
    bool user_id_in_use = false;     // Closed: the service refused the name card, the id another install's
    std::shared_ptr<void> payload;   // Room, RoomLocked and RoomFull: the signalling event itself
};

// One signalling connection: its events and a way to queue a JSON text on it.
struct SignalLink {
    std::shared_ptr<base::Channel<SessionEvent>::Receiver> events;
    std::function<bool(const std::string& json)> send_text;
    // Closes the WebSocket (the service then sees the member go); called once at the session end.
    std::function<void()> close;
};

using NatSize = std::optional<std::pair<uint32_t, uint32_t>>;

// A running send-pipeline task whose completion the session watches; it can be cancelled without
// waiting for it.
struct PipelineJob;
struct PipelineHandle {
    std::shared_ptr<PipelineJob> job;
    void cancel() const;
};
struct PipelineResult {
    std::optional<PipelineHandle> follow_up;
    NatSize size;
};
using PipelineOutcome = std::expected<PipelineResult, std::string>;
struct PipelineJob {
    base::Channel<PipelineOutcome>::Receiver done;
    std::shared_ptr<boost::asio::cancellation_signal> cancel;
    boost::asio::any_io_executor executor;
};
PipelineHandle spawn_pipeline_task(boost::asio::any_io_executor ex, boost::asio::awaitable<PipelineResult> task);

// The neighbours of the session, so the loop can run against the real signalling client and
// transport or against stand-ins.
struct SessionPorts {
    // Opens the room's signalling connection; on success the client is already in the state.
    std::function<boost::asio::awaitable<std::expected<SignalLink, std::string>>()> connect;
    // The room-event dispatcher; sets joined_once at the session's first "room-joined".
    std::function<boost::asio::awaitable<std::expected<void, std::string>>(SessionEvent&, bool& joined_once,
                                                                          const NatSize&)>
        dispatch;
    // Re-announces the own name card after a pipeline restart.
    std::function<std::expected<void, std::string>(const SignalLink&, const NatSize&)> send_namecard;
    // Starts a choice of what to publish with the new IDR channel (a restart).
    std::function<PipelineHandle()> restart_pipeline;
    // Tick: applies the alpha-pack decision; true when the running pipeline sends in the other mode.
    std::function<bool()> alpha_pack_mismatch;
    // Ids the transport still knows, and its forced close of one peer.
    std::function<boost::asio::awaitable<std::vector<std::string>>()> transport_peer_ids;
    std::function<boost::asio::awaitable<void>(const std::string& peer)> close_peer_forced;
    // Optional extra clean-up of the room state at the end (alpha pack, room items...).
    std::function<void()> reset_room_extras;
};

struct SessionParams {
    std::optional<PipelineHandle> send_task;
    NatSize nat_size;
    std::string user_id;
    std::string name;
    std::string room;
    // The page's join waits on it for the room's verdict on the first entry.
    std::shared_ptr<JoinAnswer> join_answer;
};

// Ends through a SessionEnd; the error of a failed first connection otherwise.
boost::asio::awaitable<std::expected<SessionEnd, std::string>> run_room_session(
    std::shared_ptr<SharedState> state, NetReceiver& commands, SessionParams params, SessionPorts ports);

// What the own name card announces as "sourceType": nothing without a natural size.
std::optional<std::string> local_source_type(SharedState& state, const NatSize& nat_size);

// The end sequence's clean-up: closes every peer still known (cards, "peer:" layers and the
// transport's own list) once, and puts the room state back to its state outside a room.
boost::asio::awaitable<void> end_session_cleanup(SharedState& state, SessionPorts& ports);

}  // namespace mirun::app::net
