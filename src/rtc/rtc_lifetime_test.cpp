#include "rtc/rtc.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "rtc/rtc_test_support.hpp"

using namespace mirun::rtc;
using namespace mirun::rtc::testing;
using namespace std::chrono_literals;

namespace {

size_t entries(const char* dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

struct Usage {
    size_t threads, fds;
};
Usage usage() { return {entries("/proc/self/task"), entries("/proc/self/fd")}; }

// Settled: a closed connection's stack threads end a little after the close completes.
Usage settled_usage(const Usage& at_most) {
    Usage u = usage();
    for (int i = 0; i < 400 && (u.threads > at_most.threads || u.fds > at_most.fds); ++i) {
        std::this_thread::sleep_for(50ms);
        u = usage();
    }
    return u;
}

// What the process holds, for a failure's message: thread names and descriptor targets, counted.
std::string holdings() {
    std::map<std::string, int> seen;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(e.path() / "comm");
        std::string name;
        std::getline(comm, name);
        ++seen["thread " + name];
    }
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(e.path(), ec).string();
        ++seen["fd " + target.substr(0, target.find(':'))];
    }
    std::string out;
    for (const auto& [what, n] : seen) out += fmt::format("{} ×{}\n", what, n);
    return out;
}

bool no_peers(Net& net, Side& a, Side& b) {
    return net.wait_for([&] { return a.rtc.peer_ids().empty() && b.rtc.peer_ids().empty(); });
}

}  // namespace

// Each connection's pipeline, stack threads and sockets go with it: after many connect and
// close cycles, plain and through crossing offers, the process holds what it held after the
// first one.
TEST(RtcLifetime, ClosedConnectionsReleaseThreadsAndDescriptors) {
    // A leak costs at least two threads and a dozen descriptors per cycle, so over the cycles
    // twice what this leaves for the loop's own timers and the stack's shared threads and pools,
    // which start late and end idle ones only after seconds on a busy machine.
    constexpr int kCycles = 8;
    constexpr size_t kThreadSlack = kCycles;
    constexpr size_t kFdSlack = kCycles * 6;
    Net net;
    Side& a = net.add("0a1b2c3d");
    Side& b = net.add("9f000000");
    auto cycle = [&](bool crossing) {
        if (crossing) {
            auto fa = asio::co_spawn(net.io(), a.rtc.connect_to(b.id), asio::use_future);
            auto fb = asio::co_spawn(net.io(), b.rtc.connect_to(a.id), asio::use_future);
            fa.get();
            fb.get();
        } else {
            net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to(b.id); });
        }
        ASSERT_TRUE(net.wait_for([&] { return net.connected(a.id, b.id) && net.connected(b.id, a.id); }));
        net.run([&]() -> Task<> { co_await a.rtc.close_peer(b.id); });
        net.run([&]() -> Task<> { co_await b.rtc.close_peer(a.id); });
        ASSERT_TRUE(no_peers(net, a, b));
    };
    cycle(false);
    cycle(true);
    const Usage start = settled_usage(usage());
    for (int i = 0; i < kCycles; ++i) cycle(i % 2 == 1);
    const Usage end = settled_usage(start);
    EXPECT_LE(end.threads, start.threads + kThreadSlack) << "threads " << start.threads << " -> " << end.threads << "\n"
                                                         << holdings();
    EXPECT_LE(end.fds, start.fds + kFdSlack) << "descriptors " << start.fds << " -> " << end.fds << "\n" << holdings();
}

// The start-up's loopback connection connects and then goes with everything it held: a second
// preparation leaves the process as the first left it.
TEST(RtcLifetime, PreparingTheStackConnectsOnceAndKeepsNothing) {
    constexpr size_t kThreadSlack = 2;
    constexpr size_t kFdSlack = 4;
    {
        mirun::base::log::Capture logs;
        prepare_rtc_stack();
        EXPECT_TRUE(logs.contains("real-time stack prepared"));
        EXPECT_FALSE(logs.contains("loopback connection not made"));
    }
    const Usage start = settled_usage(usage());
    prepare_rtc_stack();
    const Usage end = settled_usage(start);
    EXPECT_LE(end.threads, start.threads + kThreadSlack) << "threads " << start.threads << " -> " << end.threads;
    EXPECT_LE(end.fds, start.fds + kFdSlack) << "descriptors " << start.fds << " -> " << end.fds;
}

namespace {

Bytes video_unit(uint8_t nal_type) {
    auto b = std::make_shared<std::vector<uint8_t>>(std::vector<uint8_t>{0, 0, 0, 1, nal_type, 0x88, 0x84});
    b->resize(1000, 0x55);
    return Bytes(std::move(b));
}
const Bytes p_slice = video_unit(0x41), idr = video_unit(0x65);

// A connection that is never negotiated, counting the keyframes it asks of our encoder.
class RtcSendQueue : public ::testing::Test {
protected:
    void SetUp() override {
        PeerEvents events;
        events.keyframe_request = [this] { ++requests; };
        events.first_keyframe_needed = [this] { ++first_keyframes; };
        auto made = PeerConnection::create(PeerSetup{"peer"}, std::move(events), [](std::function<void()> f) { f(); });
        ASSERT_TRUE(made) << made.error();
        pc = *made;
    }
    void TearDown() override {
        if (!pc) return;
        std::atomic<bool> closed{false};
        pc->close([&] { closed = true; });
        for (int i = 0; i < 200 && !closed; ++i) std::this_thread::sleep_for(10ms);
    }
    bool write(const Bytes& unit) { return pc->write_sample(unit, 33'000'000).has_value(); }
    std::atomic<int> requests{0}, first_keyframes{0};
    std::shared_ptr<PeerConnection> pc;
};

}  // namespace

// A new connection's video begins with a keyframe: the units before it are refused, and one
// keyframe is asked of our encoder for them, however many there are.
TEST_F(RtcSendQueue, ANewConnectionStartsAtAKeyframeAndAsksForOne) {
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(write(p_slice)) << "unit " << i;
    EXPECT_EQ(first_keyframes.load(), 1);
    EXPECT_TRUE(write(idr));
    EXPECT_TRUE(write(p_slice)) << "the keyframe ended the wait";
    EXPECT_EQ(first_keyframes.load(), 1);
    EXPECT_EQ(requests.load(), 0) << "not a request of the peer's";
}

// Its video cannot leave, so it holds a bounded queue: once it is full, units are refused up to
// the next keyframe, which is asked of our encoder once, and asked again when it too finds no room.
TEST_F(RtcSendQueue, AFullConnectionDropsToTheNextKeyframeAndAsksForIt) {
    ASSERT_TRUE(write(idr));
    size_t accepted = 1, refused = 0;
    for (int i = 0; i < 500; ++i) {
        if (write(p_slice)) ++accepted;
        else ++refused;
    }
    EXPECT_GT(accepted, 0u);
    EXPECT_LE(accepted, 200u) << "the queue is bounded";
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(requests.load(), 1);
    EXPECT_FALSE(write(p_slice)) << "nothing but a keyframe ends the wait";
    EXPECT_EQ(requests.load(), 1) << "one request for the wait";
    // The source's own thread may have taken one unit out, making room for one keyframe; the
    // next finds the queue full and asks again.
    bool idr_refused = false;
    for (int i = 0; i < 3 && !idr_refused; ++i) idr_refused = !write(idr);
    EXPECT_TRUE(idr_refused);
    EXPECT_GE(requests.load(), 2);
    EXPECT_EQ(first_keyframes.load(), 0) << "the connection began at a keyframe";
}
