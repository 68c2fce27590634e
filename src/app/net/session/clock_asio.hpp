#pragma once
// Timers on the session clock, for Asio coroutines.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include "base/clock.hpp"

namespace mirun::app::net {

inline boost::asio::awaitable<void> sleep_for(base::Clock::duration d, base::Clock& clock = base::session_clock()) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    t.expires_after(clock.to_real(d));
    co_await t.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A ticker whose first tick is immediate; a late tick is not made up (missed ticks are skipped).
class Ticker {
public:
    Ticker(boost::asio::any_io_executor ex, base::Clock::duration period, base::Clock& clock = base::session_clock())
        : timer_(ex), period_(period), clock_(clock), next_(std::chrono::steady_clock::now()) {}
    boost::asio::awaitable<void> tick() {
        timer_.expires_at(next_);
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        const auto now = std::chrono::steady_clock::now();
        const auto real = clock_.to_real(period_);
        next_ += real;
        if (next_ <= now) next_ = now + real;
    }

private:
    boost::asio::steady_timer timer_;
    base::Clock::duration period_;
    base::Clock& clock_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace mirun::app::net
