/*
 * Sends room-joined events through the dispatcher and compares a first join with a re-join. The
 * fixture keeps the state, memo, ports and joined_once between calls, so a second join within a
 * test is a re-join. Apart from the name card the ports stay unset, so no offer is sent to the
 * listed peers.
 */
#include "app/net/room/dispatch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/state/state.hpp"
#include "signal/messages.hpp"

namespace mirun::app::net {
namespace {

namespace asio = boost::asio;
using Result = std::expected<void, std::string>;

// "me" with an own room background, about to enter a room.
struct Dispatch : ::testing::Test {
    std::shared_ptr<SharedState> st = SharedState::create();
    RoomEventMemo memo;
    DispatchPorts ports;
    bool joined_once = false;
    bool card_fails = false;

    Dispatch() {
        *st->session.my_user_id.lock() = "me";
        *st->room_bg.my_room_bg.lock() = "data:image/png;base64,AAAA";
        // Reads card_fails when called, so a test can switch the failure on after the fixture is
        // built.
        ports.room.send_namecard = [this]() -> Result {
            if (card_fails) return std::unexpected(std::string("send channel closed"));
            return {};
        };
    }
    Result joined(std::vector<std::string> peers) {
        signal::SignalEvent ev{signal::SignalEvent::Server{signal::msg::RoomJoined{"me", std::move(peers), {}}}};
        asio::io_context io;
        auto f = asio::co_spawn(io, handle_server_message(*st, memo, ports, ev, joined_once), asio::use_future);
        // Returns once the coroutine has finished, so get() does not block, and the event, which
        // the coroutine holds by reference, outlives it.
        io.run();
        return f.get();
    }
    bool own_candidate() { return st->room_bg.roombg_candidates.lock()->contains("me"); }
    uint64_t received_video_bytes() { return st->room_bg.roombg_video.lock()->rx_bytes; }
    std::map<std::string, bool> packing_peers() {
        std::map<std::string, bool> out;  // id -> gone
        for (const auto& [id, cap] : st->compose.alpha_pack_state.lock()->peers) out[id] = cap.gone;
        return out;
    }
};

TEST_F(Dispatch, OnlyTheFirstJoinResetsTransfersAndRegistersTheOwnBackgroundWhileBothListPeersForPacking) {
    // A marker for an earlier transfer: 7 must drop to 0 on the first join, while the 9 set later
    // must survive the re-join.
    st->room_bg.roombg_video.lock()->rx_bytes = 7;
    ASSERT_TRUE(joined({"p1", "p2"}));
    EXPECT_TRUE(own_candidate());
    EXPECT_EQ(received_video_bytes(), 0u);
    // Before any name card: packing waits for both rather than switching on at the first card.
    EXPECT_EQ(packing_peers(), (std::map<std::string, bool>{{"p1", false}, {"p2", false}}));

    // The signalling drops and comes back while a video is on its way.
    st->room_bg.roombg_candidates.lock()->erase("me");
    st->room_bg.roombg_video.lock()->rx_bytes = 9;
    ASSERT_TRUE(joined({"p1", "p3"}));
    // The entry was erased by hand above, so it would be back if the re-join registered it again.
    EXPECT_FALSE(own_candidate());
    EXPECT_EQ(received_video_bytes(), 9u);
    // p2 is not in the second list and stays on record as gone, while p3 is added.
    EXPECT_EQ(packing_peers(), (std::map<std::string, bool>{{"p1", false}, {"p2", true}, {"p3", false}}));
}

TEST_F(Dispatch, AFirstJoinWhoseNameCardFailsRegistersNoOwnBackground) {
    card_fails = true;
    EXPECT_FALSE(joined({"p1"}));
    EXPECT_FALSE(own_candidate());
    // The packing peers are entered before the join handler runs, so p1 is there although the join
    // failed.
    EXPECT_TRUE(packing_peers().contains("p1"));
}

}  // namespace
}  // namespace mirun::app::net
