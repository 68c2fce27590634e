#pragma once
// Test helper: the client side's event loop on its own thread, like the network thread.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>

#include "signal/client.hpp"

namespace mirun::signal::testing {

struct Net {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~Net() {
        work.reset();
        io.stop();
        thread.join();
    }
    std::expected<SignalConnection, SignalError> connect(SignalConfig c, ConnectOptions o = {}) {
        // co_spawn wants a default-constructible result.
        auto run = [c = std::move(c), o]() mutable
            -> boost::asio::awaitable<std::optional<std::expected<SignalConnection, SignalError>>> {
            co_return co_await connect_signaling(std::move(c), o);
        };
        return std::move(*boost::asio::co_spawn(io, run(), boost::asio::use_future).get());
    }
};

}  // namespace mirun::signal::testing
