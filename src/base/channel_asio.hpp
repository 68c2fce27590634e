#pragma once
// Awaiting a base::Channel from an Asio coroutine. Include only where coroutines live: it pulls in Asio.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <memory>
#include <optional>

#include "base/channel.hpp"

namespace mirun::base {

// Waits for the next value; nothing once every sender is gone and the queue is drained.
// One coroutine receives from a given receiver at a time.
template <class T>
boost::asio::awaitable<std::optional<T>> async_recv(typename Channel<T>::Receiver& rx) {
    auto ex = co_await boost::asio::this_coro::executor;
    for (;;) {
        if (auto v = rx.try_recv()) co_return v;
        if (rx.is_finished()) co_return std::nullopt;
        auto timer = std::make_shared<boost::asio::steady_timer>(ex, boost::asio::steady_timer::time_point::max());
        std::weak_ptr<boost::asio::steady_timer> weak = timer;
        rx.set_notify([weak, ex] {
            boost::asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
        // A value may have arrived between the first check and installing the hook.
        if (rx.pending() > 0 || rx.is_finished()) {
            rx.set_notify(nullptr);
            continue;
        }
        co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        rx.set_notify(nullptr);
    }
}

}  // namespace mirun::base
