#pragma once
// Running a blocking call on a pool from an Asio coroutine. Include only where coroutines live: it
// pulls in Asio.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

namespace mirun::base {

// Runs `fn` on the pool for blocking work and resumes with its result; nothing when it threw.
template <class F>
auto run_blocking_on(boost::asio::any_io_executor pool, F fn)
    -> boost::asio::awaitable<std::optional<decltype(fn())>> {
    using R = decltype(fn());
    // Named, not a temporary of the awaiting statement: g++ 12 destroys such temporaries twice.
    auto task = [fn = std::move(fn)]() mutable -> boost::asio::awaitable<std::optional<R>> {
        try {
            co_return std::optional<R>(fn());
        } catch (...) {
            co_return std::nullopt;
        }
    };
    auto spawned = boost::asio::co_spawn(pool, std::move(task), boost::asio::use_awaitable);
    auto result = co_await std::move(spawned);
    co_return result;
}

}  // namespace mirun::base
