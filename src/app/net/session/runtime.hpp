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

namespace mirun::app::net {

namespace asio = boost::asio;

struct Runtime {
    asio::io_context& io;
    asio::thread_pool& blocking;
    asio::any_io_executor executor() const { return io.get_executor(); }
};

// Runs `fn` on the pool for blocking work and resumes with its result; nothing when it threw.
template <class F>
auto run_blocking_on(asio::any_io_executor pool, F fn) -> asio::awaitable<std::optional<decltype(fn())>> {
    using R = decltype(fn());
    // Named, not a temporary of the awaiting statement: g++ 12 destroys such temporaries twice.
    auto task = [fn = std::move(fn)]() mutable -> asio::awaitable<std::optional<R>> {
        try {
            co_return std::optional<R>(fn());
        } catch (...) {
            co_return std::nullopt;
        }
    };
    auto spawned = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
    auto result = co_await std::move(spawned);
    co_return result;
}

template <class F>
auto run_blocking(Runtime rt, F fn) -> asio::awaitable<std::optional<decltype(fn())>> {
    return run_blocking_on(rt.blocking.get_executor(), std::move(fn));
}

// Starts a detached task on the run time; an escaping exception is logged, never propagated.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, const char* what);

}  // namespace mirun::app::net
