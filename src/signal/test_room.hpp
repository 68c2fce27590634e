#pragma once
// Test helper: one member of a room of the local room service, over the real client.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "signal/test_net.hpp"

namespace mirun::signal::testing {

struct RoomMember {
    SignalConnection conn;

    static RoomMember join(Net& net, SignalConfig config) {
        auto c = net.connect(std::move(config));
        EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
        if (!c) throw std::runtime_error("connect failed");
        return RoomMember{std::move(*c)};
    }
    SignalEvent next() {
        using namespace std::chrono_literals;
        auto ev = conn.events.recv_for(10s);
        EXPECT_TRUE(ev) << "no event within 10 s";
        return ev ? std::move(*ev) : SignalEvent{SignalEvent::Closed{}};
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
