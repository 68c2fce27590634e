#include "app/net/room/session_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;

void drain(rtc::Receiver<std::string> rx, IdrSlot slot) {
    asio::io_context io;
    auto f = asio::co_spawn(io, forward_keyframe_requests(std::move(rx), slot), asio::use_future);
    io.run();
    f.get();
}

TEST(KeyframeRequests, EachRequestReachesTheEncoderAndAGoneEncoderEmptiesOnlyItsOwnSlot) {
    auto slot = std::make_shared<base::Locked<std::optional<IdrSender>>>();
    auto [idr_tx, idr_rx] = base::make_channel<std::monostate>();
    *slot->lock() = idr_tx;
    {
        auto [tx, rx] = base::make_channel<std::string>();
        tx.send("p1");
        tx.send("p2");
        tx = {};
        drain(std::move(rx), slot);
    }
    EXPECT_EQ(idr_rx.pending(), 2u);

    // The encoder went away: its request empties the slot.
    idr_rx.close();
    {
        auto [tx, rx] = base::make_channel<std::string>();
        tx.send("p1");
        tx = {};
        drain(std::move(rx), slot);
    }
    EXPECT_FALSE(slot->lock()->has_value());
}

}  // namespace
}  // namespace mirun::app::net
