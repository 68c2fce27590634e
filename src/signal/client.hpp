#pragma once
// The room's signalling connection: a handle for sending (SignalClient, copyable, never waits)
// and the queue of received events. Asio appears only as the awaitable of connect_signaling.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/channel.hpp"
#include "signal/messages.hpp"
#include "signal/url.hpp"

namespace mirun::signal {

// One item of the outgoing queue: a text frame, or the request to close with code 1000.
struct Outgoing {
    std::string text;
    bool close = false;
};
using OutgoingSender = base::Channel<Outgoing>::Sender;
using EventReceiver = base::Channel<SignalEvent>::Receiver;

// Compact JSON, keys in byte order at every depth, non-ASCII unescaped, whole doubles as "1.0";
// invalid UTF-8 becomes U+FFFD rather than failing.
std::string to_outgoing_text(const Json& value);

class SignalClient {
public:
    SignalClient(std::string user_id, OutgoingSender tx);
    const std::string& user_id() const;

    std::expected<void, SignalError> send_json(const Json& value) const;
    std::expected<void, SignalError> send_json_to(std::string_view peer_id, Json object) const;
    std::expected<void, SignalError> send_sdp_offer(std::string_view peer_id, std::string sdp) const;
    std::expected<void, SignalError> send_sdp_answer(std::string_view peer_id, std::string sdp) const;
    std::expected<void, SignalError> send_ice_candidate(std::string_view peer_id, Json candidate) const;
    std::expected<void, SignalError> send_namecard(const Profile& profile,
                                                   std::optional<std::pair<uint32_t, uint32_t>> native_size,
                                                   bool alpha_pack) const;
    std::expected<void, SignalError> send_speaking(bool active) const;

    // Ends the connection with close 1000 after what is already queued; later sends fail with
    // SendClosed. Dropping the last copy of the handle does the same.
    void close() const;

    struct Core;
    std::weak_ptr<Core> weak_core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
};

struct SignalConnection {
    SignalClient client;
    EventReceiver events;
};

struct ConnectOptions {
    std::chrono::milliseconds keepalive_interval{30'000};
    std::chrono::milliseconds connect_timeout{10'000};  // resolution, TCP, TLS and handshake together
};

// Opens the room's WebSocket (wss or ws) and starts the reader, writer and keep-alive tasks on a
// strand of the calling coroutine's executor. Failures are SignalError::WebSocket.
boost::asio::awaitable<std::expected<SignalConnection, SignalError>> connect_signaling(
    SignalConfig config, ConnectOptions options = {});

}  // namespace mirun::signal
