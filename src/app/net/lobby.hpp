#pragma once
// The lobby: the body of the network loop. It waits for a join, prepares the real-time stack at
// the first join and runs one room session after another.
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>
#include <string>

#include "app/net/cmd.hpp"
#include "app/net/runtime.hpp"

namespace mirun::app::net {

// Success when the command channel closes while waiting; an error only when the transport
// cannot be built at the first join.
boost::asio::awaitable<std::expected<void, std::string>> run_lobby(std::shared_ptr<SharedState> state,
                                                                   NetReceiver rx, Runtime rt);

boost::asio::awaitable<void> run_net_loop(std::shared_ptr<SharedState> state, NetReceiver rx, Runtime rt);

}  // namespace mirun::app::net
