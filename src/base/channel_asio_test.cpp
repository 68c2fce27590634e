/*
 * Runs async_recv in a coroutine on the test thread while another thread sends 2000 numbers, and
 * checks their order, count and end.
 */
#include "base/channel_asio.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <thread>

using namespace mirun::base;

TEST(ChannelAsio, CoroutineReceivesEverythingFromOtherThreadsThenEnds) {
    boost::asio::io_context io;
    auto [tx, rx] = make_channel<int>();
    int received = 0;
    bool ended = false;
    boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
        while (auto v = co_await async_recv<int>(rx)) {
            EXPECT_EQ(*v, received);
            ++received;
        }
        ended = true;
    }, boost::asio::detached);
    std::thread producer([tx = std::move(tx)] {
        for (int i = 0; i < 2000; ++i) {
            tx.send(i);
            // The pauses give the coroutine time to empty the queue and wait for the hook to wake
            // it.
            if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    // Returns once the coroutine has ended, which needs the producer's sender gone.
    io.run();
    producer.join();
    EXPECT_EQ(received, 2000);
    EXPECT_TRUE(ended);
}
