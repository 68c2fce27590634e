#pragma once
// A participant's shared state in a room without a network: its own id, the host id, and a
// signalling client whose outgoing queue the test reads back as JSON.
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "base/channel.hpp"
#include "signal/client.hpp"

namespace mirun::app::testing {

class RoomWire {
public:
    explicit RoomWire(std::string me = "aaaaaaaa", std::optional<std::string> host = "aaaaaaaa")
        : state(SharedState::create()) {
        auto [tx, rx] = base::make_channel<signal::Outgoing>();
        out_ = std::move(rx);
        *state->session.my_user_id.lock() = me;
        state->layout.layout_host.lock()->host_id = std::move(host);
        *state->session.signal.lock() = std::make_shared<signal::SignalClient>(std::move(me), std::move(tx));
    }
    // Everything queued for the service since the last call.
    std::vector<nlohmann::json> sent() {
        std::vector<nlohmann::json> all;
        while (auto m = out_.try_recv()) all.push_back(nlohmann::json::parse(m->text));
        return all;
    }
    // The messages queued for single peers (the session's peer queue) since the last call.
    std::vector<net::PeerMessage> sent_to_peers() {
        std::vector<net::PeerMessage> all;
        if (!peer_queue_open_) return all;
        while (auto m = peer_out_.try_recv()) all.push_back(std::move(*m));
        return all;
    }
    // Opens the session's peer queue, as a running session has it.
    void open_peer_queue() {
        auto [tx, rx] = base::make_channel<net::PeerMessage>();
        peer_out_ = std::move(rx);
        peer_queue_open_ = true;
        *state->session.peer_message_tx.lock() = std::move(tx);
    }

    std::shared_ptr<SharedState> state;

private:
    base::Channel<signal::Outgoing>::Receiver out_;
    base::Channel<net::PeerMessage>::Receiver peer_out_;
    bool peer_queue_open_ = false;
};

}  // namespace mirun::app::testing
