#pragma once
// Test helper: one member of a room of the local room service, over the real client.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "signal/test_net.hpp"

namespace mirun::signal::testing {

struct RoomMember {
    SignalConnection conn;

    // Connects and shows itself to the room with a name card, as a program does first: the
    // service admits a connection only then.
    static RoomMember join(Net& net, SignalConfig config) {
        auto c = net.connect(std::move(config));
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        if (!c) throw std::runtime_error("connect failed");
        // A member the service refuses (a banned install) may find the connection closed before
        // its card goes out; what the service sends, read next, tells either way.
        (void)c->client.send_namecard(Profile{"member", "", "#7FFFD4", std::nullopt}, std::nullopt, false);
        return RoomMember{std::move(*c)};
    }
    // The next event, the name cards other members show themselves with left out.
    SignalEvent next() {
        using namespace std::chrono_literals;
        for (;;) {
            auto ev = conn.events.recv_for(10s);
            EXPECT_TRUE(ev) << "no event within 10 s";
            if (!ev) return SignalEvent{SignalEvent::Closed{}};
            const ServerMessage* m = ev->server();
            if (!m || !std::holds_alternative<msg::Namecard>(*m)) return std::move(*ev);
        }
    }
    template <class T>
    T next_as() {
        auto ev = next();
        const ServerMessage* m = ev.server();
        if (!m || !std::holds_alternative<T>(*m)) {
            ADD_FAILURE() << "unexpected event " << (m ? to_string(*m) : ev.app() ? ev.app()->dump() : "Closed");
            return T{};
        }
        return std::get<T>(*m);
    }
};

}  // namespace mirun::signal::testing
