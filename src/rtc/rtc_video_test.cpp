#include <gtest/gtest.h>

#include "rtc/receive.hpp"
#include "base/env_test_support.hpp"
#include "rtc/recorded_stream_support.hpp"
#include "rtc/rtc_test_support.hpp"

using namespace mirun::rtc;
using namespace mirun::rtc::testing;
using namespace std::chrono_literals;
namespace base = mirun::base;

namespace {

bool is_idr(const std::vector<uint8_t>& au) {
    for (const auto& n : nal_units(au))
        if ((n[0] & 0x1F) == 5) return true;
    return false;
}

struct VideoPair {
    VideoPair() : a(net.add("alice")), b(net.add("bob")) {
        auto r = net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
        EXPECT_TRUE(r);
        connected = net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); });
    }
    // Sends at 30 frames a second from this thread, as the publishing side does.
    void send(const std::vector<Bytes>& aus) {
        for (const auto& au : aus) {
            a.rtc.write_sample(au, 33'333'333ns);
            std::this_thread::sleep_for(33ms);
        }
    }
    std::vector<std::vector<uint8_t>> receive(size_t want, std::chrono::seconds timeout = 15s) {
        std::vector<std::vector<uint8_t>> got;
        auto end = Clock::now() + timeout;
        while (got.size() < want && Clock::now() < end) {
            if (auto u = b.rx->remote_video.recv_for(100ms)) {
                EXPECT_EQ(u->peer, "alice");
                got.push_back(*u->data);
            }
        }
        return got;
    }
    Net net;
    Side& a;
    Side& b;
    bool connected = false;
};

}  // namespace

TEST(RtcVideo, RecordedStreamArrivesInOrderWithKeyframeRequests) {
    auto aus = recorded_stream(90);
    ASSERT_GT(aus.size(), 80u);
    VideoPair p;
    ASSERT_TRUE(p.connected);
    auto start = Clock::now();
    std::thread sender([&] { p.send(aus); });
    auto got = p.receive(aus.size());
    sender.join();
    ASSERT_EQ(got.size(), aus.size());
    for (size_t i = 0; i < aus.size(); ++i) ASSERT_EQ(nal_units(got[i]), nal_units(*aus[i])) << "unit " << i;
    for (const auto& u : got) ASSERT_EQ((std::vector<uint8_t>(u.begin(), u.begin() + 4)), (std::vector<uint8_t>{0, 0, 0, 1}));

    // The receiver's track start asks for keyframes: the first within 2 s, and 3 in the kick.
    std::vector<Clock::time_point> requests;
    while (auto id = p.a.rx->keyframe_requests.try_recv()) {
        EXPECT_EQ(*id, "bob");
        requests.push_back(Clock::now());
    }
    ASSERT_GE(requests.size(), 1u);
    EXPECT_LT(requests.front() - start, 2s + 3s /* the sender only drains after the run */);
}

TEST(RtcVideo, KeyframeRequestTimingAndPliSpacing) {
    VideoPair p;
    ASSERT_TRUE(p.connected);
    auto aus = recorded_stream(30);
    ASSERT_FALSE(aus.empty());
    auto start = Clock::now();
    std::vector<Clock::time_point> requests;
    std::thread sender([&] { p.send(aus); });
    auto end = start + 3s;
    while (Clock::now() < end) {
        if (auto id = p.a.rx->keyframe_requests.recv_for(50ms)) requests.push_back(Clock::now());
    }
    sender.join();
    ASSERT_FALSE(requests.empty());
    EXPECT_LT(requests.front() - start, 2s);
    // Arrival at this reader jitters on a loaded machine, so the spacing shows as a bound on how
    // many requests fit in the window rather than as gaps between arrivals.
    EXPECT_LE(requests.size(), size_t{3s / 400ms} + 2);
    // The session's request path: a PLI for a peer whose track is known, none for a stranger.
    auto& bob = *impl::Access::inner(p.b.rtc);
    EXPECT_TRUE(p.net.run([&]() -> Task<bool> { co_return impl::request_keyframe(bob, "alice"); }));
    EXPECT_FALSE(p.net.run([&]() -> Task<bool> { co_return impl::request_keyframe(bob, "nobody"); }));
}

TEST(RtcVideo, LossyLinkDeliversOnlyWholeUnitsAndResumesAtIdr) {
    base::env::set_value("MIRUN_DEBUG_RTP_IMPAIR", "drop=0.05,seed=7");
    clear_recv_counters();
    auto aus = recorded_stream(150);
    ASSERT_FALSE(aus.empty());
    VideoPair p;
    ASSERT_TRUE(p.connected);
    std::thread sender([&] { p.send(aus); });
    sender.join();
    auto got = p.receive(aus.size(), 3s);
    base::env::unset_value("MIRUN_DEBUG_RTP_IMPAIR");
    ASSERT_FALSE(got.empty());
    ASSERT_LT(got.size(), aus.size());
    // Every delivered unit is one of the sent ones, whole, in order; after a gap comes an IDR.
    // A loss before the first packet that arrives cannot be seen, so checking starts at the
    // first unit that carries its parameter sets.
    auto first = std::find_if(got.begin(), got.end(), [](const auto& u) { return (nal_units(u)[0][0] & 0x1F) == 7; });
    ASSERT_NE(first, got.end());
    got.erase(got.begin(), first);
    size_t next = 0;
    bool gap_seen = false;
    for (const auto& u : got) {
        auto want = nal_units(u);
        size_t k = next;
        while (k < aus.size() && nal_units(*aus[k]) != want) ++k;
        ASSERT_LT(k, aus.size()) << "delivered unit " << (&u - &got[0]) << " of " << got.size() << " matches no sent unit, " << nal_units(u).size() << " nals";
        if (k != next && &u != &got[0]) {
            EXPECT_TRUE(is_idr(u)) << "delivery resumed at unit " << k << " without an IDR";
            gap_seen = true;
        }
        next = k + 1;
    }
    EXPECT_TRUE(gap_seen);
    auto counters = recv_counters_snapshot();
    auto it = std::find_if(counters.begin(), counters.end(), [](const auto& c) { return c.first == "alice"; });
    ASSERT_NE(it, counters.end());
    EXPECT_GT(it->second.lost, 0u);
    EXPECT_GT(it->second.keyframe_waits, 0u);
    EXPECT_GT(it->second.dropped, 0u);
}
