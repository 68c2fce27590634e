/*
 * Follows the network thread's whole life from outside: it starts the thread, sends commands that
 * ask for no join, drops the sender, then watches the count of live threads and the captured log.
 */
#include "app/net/session/cmd.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

// Polls every 10 ms for about 10 s (1000 x 10 ms), then asks once more; the thread cannot be
// joined, so its end is only seen this way.
bool wait_until(auto pred) {
    for (int i = 0; i < 1000; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return pred();
}

TEST(NetThread, DropsCommandsBeforeAJoinAndEndsWhenEverySenderIsGone) {
    base::log::Capture logs;
    auto [tx, rx] = base::make_channel<NetCommand>();
    ASSERT_TRUE(spawn_net_thread(nullptr, std::move(rx), [](auto, auto) { return LobbyPorts{}; }));
    ASSERT_TRUE(wait_until([] { return base::live_thread_count("mirun-net") == 1; }));
    EXPECT_TRUE(tx.send(Leave{}));
    EXPECT_TRUE(tx.send(RestartPipeline{}));
    { auto drop = std::move(tx); }
    EXPECT_TRUE(wait_until([] { return base::live_thread_count("mirun-net") == 0; }));
    EXPECT_TRUE(wait_until([] { return base::live_thread_count("mirun-net-worker") == 0; }));
    EXPECT_TRUE(logs.contains("join channel closed before any join request; net idle"));
}

}  // namespace
}  // namespace mirun::app::net
