#include "app/net/room/session_tasks.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/state.hpp"
#include "base/clock.hpp"

#include <thread>

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void drain(rtc::Receiver<std::string> rx, IdrSlot slot) {
    asio::io_context io;
    auto f = asio::co_spawn(io, forward_keyframe_requests(std::move(rx), slot), asio::use_future);
    io.run();
    f.get();
}

// Session time runs faster in these tests: one keyframe interval passes in a fifth of it.
struct FastSessionClock {
    FastSessionClock() { base::session_clock().set_speed(5.0); }
    ~FastSessionClock() { base::session_clock().set_speed(1.0); }
};

TEST(KeyframeRequests, ABurstOfRequestsForcesOneKeyframeNowAndOneAtTheEndOfTheInterval) {
    FastSessionClock fast;
    auto slot = std::make_shared<base::Locked<std::optional<IdrSender>>>();
    auto [idr_tx, idr_rx] = base::make_channel<std::monostate>();
    *slot->lock() = idr_tx;
    {
        // A browser that cannot decode asks many times over: the first request is answered at
        // once, the rest share one keyframe when the interval is over, none is lost.
        auto [tx, rx] = base::make_channel<std::string>();
        for (int i = 0; i < 50; ++i) tx.send(i % 2 ? "p1" : "p2");
        tx = {};
        drain(std::move(rx), slot);
    }
    EXPECT_EQ(idr_rx.pending(), 2u);
    while (idr_rx.try_recv()) {
    }

    // Requests further apart than the interval each get their own keyframe.
    {
        auto [tx, rx] = base::make_channel<std::string>();
        std::thread asker([tx = std::move(tx), &idr_rx]() mutable {
            for (int i = 0; i < 3; ++i) {
                const auto due = base::session_clock().now() + kKeyframeRequestInterval + 200ms;
                tx.send("p1");
                while (idr_rx.pending() < size_t(i + 1)) std::this_thread::sleep_for(5ms);
                while (base::session_clock().now() < due) std::this_thread::sleep_for(5ms);
            }
        });
        drain(std::move(rx), slot);
        asker.join();
    }
    EXPECT_EQ(idr_rx.pending(), 3u);
}

// New connections joining together each get their first keyframe, none waiting for an interval:
// a burst of peer requests would share one.
TEST(KeyframeRequests, EachNewConnectionsFirstKeyframeIsForcedAtOnce) {
    auto slot = std::make_shared<base::Locked<std::optional<IdrSender>>>();
    auto [idr_tx, idr_rx] = base::make_channel<std::monostate>();
    *slot->lock() = idr_tx;
    auto [tx, rx] = base::make_channel<std::string>();
    for (const char* peer : {"p1", "p2", "p3"}) tx.send(peer);
    tx = {};
    asio::io_context io;
    auto f = asio::co_spawn(io, forward_first_keyframes(std::move(rx), slot), asio::use_future);
    io.run();
    f.get();
    EXPECT_EQ(idr_rx.pending(), 3u);
}

TEST(KeyframeRequests, AGoneEncoderEmptiesTheSlot) {
    auto slot = std::make_shared<base::Locked<std::optional<IdrSender>>>();
    auto [idr_tx, idr_rx] = base::make_channel<std::monostate>();
    *slot->lock() = idr_tx;
    idr_rx.close();
    {
        auto [tx, rx] = base::make_channel<std::string>();
        tx.send("p1");
        tx = {};
        drain(std::move(rx), slot);
    }
    EXPECT_FALSE(slot->lock()->has_value());
}

// A peer whose connection the transport gave up on leaves nothing of itself behind, its room
// background and what the session last told it included.
TEST(RtcStatusLoop, ARemovedPeerTakesItsBackgroundChoiceAndSessionRecordsAlong) {
    auto st = SharedState::create();
    st->layout.layout_host.lock()->host_id = "host";  // someone else: no election
    (*st->room_bg.roombg_candidates.lock())["p1"] = RoomBgCandidate{"P1", "data:image/png;base64,AAAA", std::nullopt};
    (*st->room_bg.roombg_candidates.lock())["p2"] = RoomBgCandidate{"P2", "data:image/png;base64,AAAA", std::nullopt};
    *st->room_bg.roombg_current.lock() = "p1";
    std::vector<std::string> left, forgotten;
    auto [tx, rx] = base::make_channel<rtc::RtcStatus>();
    tx.send(rtc::rtc_status::PeerRemoved{"p1"});
    tx = {};
    asio::io_context io;
    auto f = asio::co_spawn(io,
                            handle_rtc_status_loop(
                                std::move(rx), st, [&](const std::string& id) { left.push_back(id); }, rtc::Rtc{},
                                [&](const std::string& id) { forgotten.push_back(id); }),
                            asio::use_future);
    io.run();
    f.get();
    EXPECT_EQ(left, std::vector<std::string>{"p1"});
    EXPECT_EQ(forgotten, std::vector<std::string>{"p1"});
    EXPECT_FALSE(st->room_bg.roombg_candidates.lock()->contains("p1"));
    EXPECT_TRUE(st->room_bg.roombg_candidates.lock()->contains("p2"));
    EXPECT_EQ(*st->room_bg.roombg_current.lock(), "");
}

}  // namespace
}  // namespace mirun::app::net
