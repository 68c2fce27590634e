#pragma once
// The network thread's run time: one io_context run by "mirun-net" and a few worker threads
// (tasks may resume on any of them), plus a pool for blocking calls (the TURN request).
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "base/blocking_asio.hpp"

namespace mirun::app::net {

namespace asio = boost::asio;

struct Runtime {
    asio::io_context& io;
    asio::thread_pool& blocking;
    asio::any_io_executor executor() const { return io.get_executor(); }
};

// Runs `fn` on the run time's pool for blocking work and resumes with its result; nothing when it threw.
template <class F>
auto run_blocking(Runtime rt, F fn) -> asio::awaitable<std::optional<decltype(fn())>> {
    return base::run_blocking_on(rt.blocking.get_executor(), std::move(fn));
}

// Starts a detached task on the run time; an escaping exception is logged, never propagated.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, const char* what);

}  // namespace mirun::app::net
