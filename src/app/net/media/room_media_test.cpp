/*
 * Runs the sending and the receiving half of a room against each other over two connected
 * transports: alice publishes a synthetic pattern and bob decodes it into his compose layers.
 * Keyframe requests travel back from bob to alice's encoder through forward_requests. Bob's
 * receive task starts before alice sends, and the end follows the session's order: first the
 * publisher stops, then the receiver's channel closes, and only then does Net go away.
 */
#include "app/net/media/room_media.hpp"

#include <gtest/gtest.h>

#include "app/net/media/publish_test_support.hpp"
#include "app/state/state.hpp"
#include "base/channel_asio.hpp"
#include "base/env_test_support.hpp"
#include "base/threads.hpp"
#include "rtc/rtc_test_support.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;
using rtc::testing::Net;

// Gives a copy of the layer's entry made under the lock, so the checks need not hold it; nullopt
// while the layer does not exist yet.
std::optional<base::VideoFrame> frame_of(SharedState& s, const std::string& layer) {
    auto m = s.compose.layer_frames.lock();
    auto it = m->find(layer);
    return it == m->end() ? std::nullopt : std::optional(it->second);
}

// The session's keyframe slot in its simplest form: every remote request becomes one IDR unit.
rtc::Task<> forward_requests(rtc::Receiver<std::string> requests, KeyframeSender idr, std::shared_ptr<std::atomic<size_t>> seen) {
    // The loop ends when async_recv yields nothing. The peer's name is not used: whoever asks, one
    // Unit goes to the encoder.
    while (auto peer = co_await base::async_recv<std::string>(requests)) {
        ++*seen;
        idr.send(Unit{});
    }
}

// A test pattern published by one transport arrives as a decoded "peer:" layer at the other,
// through the real connection; both sides end by the session's own means.
TEST(RoomMedia, PatternTravelsFromPublisherToPeerLayer) {
    // Must be in place before start_room_send chooses the source.
    base::env::set_value("MIRUN_DEBUG_SOURCE", "synthetic");
    base::env::set_value("MIRUN_ENCODER", "sw");
    base::env::set_value("MIRUN_GPU", "0");
    base::env::unset_value("MIRUN_INPROC_CODEC");
    auto alice_state = SharedState::create();
    auto bob_state = SharedState::create();
    {
        Net net;
        auto& a = net.add("alice");
        auto& b = net.add("bob");
        ASSERT_TRUE(net.run([&]() -> rtc::Task<std::expected<void, rtc::RtcError>> {
            co_return co_await a.rtc.connect_to("bob");
        }));
        ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));

        auto [left_tx, left_rx] = base::make_channel<std::string>();
        // use_future makes the end of the receive task visible to the last check of the test.
        auto receiving = boost::asio::co_spawn(
            net.io(), run_room_receive(b.rtc, bob_state, std::move(b.rx->remote_video), std::move(left_rx)),
            boost::asio::use_future);

        auto [idr_tx, idr_rx] = base::make_channel<Unit>();
        auto requests = std::make_shared<std::atomic<size_t>>(0);
        boost::asio::co_spawn(net.io(), forward_requests(std::move(a.rx->keyframe_requests), idr_tx, requests),
                              boost::asio::detached);
        // Mutable because the receiver is moved out of the closure, which can therefore be run
        // only once.
        auto result = net.run([&, rx = std::move(idr_rx)]() mutable {
            return start_room_send(a.rtc, alice_state, 30, std::move(rx));
        });
        EXPECT_EQ(result.published, std::make_optional(std::make_pair(640u, 360u)));

        ASSERT_TRUE(testing::wait_until([&] { return frame_of(*bob_state, "peer:alice").has_value(); }, 30s));
        const auto f = *frame_of(*bob_state, "peer:alice");
        EXPECT_EQ(f.width, 640u);
        EXPECT_EQ(f.height, 360u);
        // Below the block every pixel has the fully saturated hue of the frame.
        const uint8_t* p = &f.data[(size_t(300) * 640 + 320) * 4];
        // The sample is column 320 of row 300, at byte (300 * 640 + 320) * 4 = 769280. Comparing
        // only the largest and the smallest channel works for any saturated hue and for either
        // order of red and blue.
        EXPECT_GT(std::max({p[0], p[1], p[2]}), 200) << int(p[0]) << "," << int(p[1]) << "," << int(p[2]);
        EXPECT_LT(std::min({p[0], p[1], p[2]}), 60);
        EXPECT_TRUE(testing::wait_until([&] { return requests->load() >= 1; }))
            << "the receiver's keyframe requests reached the publisher's side";

        // A changed generation is the publisher's signal to stop; the next line waits for its
        // thread to be gone.
        alice_state->session.send_generation++;
        EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-synthetic") == 0; }));
        // This was the only sender of the channel, so replacing it with an empty one closes the
        // channel.
        left_tx = {};
        EXPECT_EQ(receiving.wait_for(20s), std::future_status::ready) << "the receive task ends with its channel";
    }
    base::env::unset_value("MIRUN_DEBUG_SOURCE");
}

}  // namespace
}  // namespace mirun::app::net
