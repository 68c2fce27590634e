// Glass-to-glass latency between two processes on loopback: a sender process draws the moving test
// pattern at 1280x720, stamps each picture with its monotonic clock, and publishes it through the
// in-process software encode pipeline over a real transport; this process receives it through the
// receive task and reads the stamp off every decoded picture the moment it is stored.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/net/media/encode.hpp"
#include "app/net/media/publish_synthetic.hpp"
#include "app/net/media/room_media.hpp"
#include "app/state/state.hpp"
#include "base/channel_asio.hpp"
#include "base/env_test_support.hpp"
#include "rtc/rtc_test_support.hpp"

namespace {

namespace net = mirun::app::net;
namespace rtc = mirun::rtc;
using namespace std::chrono_literals;

constexpr uint32_t kW = 1280, kH = 720, kFps = 30;
// One cell per bit fills the width exactly: 1280 / 32 = 40 pixels square, in a band from row 680
// to 719.
constexpr uint32_t kBits = 32, kCell = kW / kBits, kBandTop = kH - kCell;

// On Linux the steady clock is shared by all processes of the machine, so the sender's stamp can
// be compared with the receiver's time. The cut to 32 bits wraps after about 49 days, which
// unsigned subtraction absorbs.
uint32_t now_ms() {
    return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// The stamp as a row of black and white cells along the bottom (RGBA).
void stamp(std::vector<uint8_t>& px, uint32_t value) {
    // Bit 0 is the leftmost cell; value 5 gives white, black, white, then black to the right edge.
    for (uint32_t b = 0; b < kBits; ++b) {
        const uint8_t v = (value >> b) & 1 ? 255 : 0;
        for (uint32_t y = kBandTop; y < kH; ++y)
            for (uint32_t x = b * kCell; x < (b + 1) * kCell; ++x) {
                uint8_t* p = &px[(size_t(y) * kW + x) * 4];
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
    }
}

// Cell centres of a BGRA picture.
std::optional<uint32_t> read_stamp(const mirun::base::VideoFrame& f) {
    // The cell positions hold only for the full-size picture, so one of another size gives no
    // stamp.
    if (f.width != kW || f.height != kH) return std::nullopt;
    uint32_t value = 0;
    const uint32_t y = kBandTop + kCell / 2;
    for (uint32_t b = 0; b < kBits; ++b) {
        const uint8_t* p = &f.data[(size_t(y) * kW + b * kCell + kCell / 2) * 4];
        // Samples row 700 at x = 40b + 20, far from the cell edges that lossy coding blurs. The
        // cells are grey, so channel order does not matter and the mean only has to fall on the
        // right side of 128.
        if ((p[0] + p[1] + p[2]) / 3 > 128) value |= 1u << b;
    }
    return value;
}

// Each await is a statement of its own (g++ 12 miscompiles one inside a loop condition).
rtc::Task<> forward_keyframes(rtc::Receiver<std::string> requests, net::KeyframeSender idr) {
    for (;;) {
        // An empty result means the channel has closed, which ends the task. Otherwise the peer's
        // name is dropped: whoever asks, the one encoder is told to make a keyframe.
        auto peer = co_await mirun::base::async_recv<std::string>(requests);
        if (!peer) co_return;
        idr.send(net::Unit{});
    }
}

// The other process: publishes until the receiver closes the signalling socket.
void run_sender(int fd) {
    rtc::testing::Net n;
    auto& side = n.add("sender");
    n.link_remote(fd);
    // Exit codes tell the parent what failed: 2 for no connection, 3 for no pipeline. _Exit also
    // keeps this process from returning into the benchmark runner.
    if (!n.wait_for([&] { return n.connected("sender", "receiver"); }, 60s)) std::_Exit(2);
    auto state = mirun::app::SharedState::create();
    auto [idr_tx, idr_rx] = mirun::base::make_channel<net::Unit>();
    boost::asio::co_spawn(n.io(), forward_keyframes(std::move(side.rx->keyframe_requests), idr_tx),
                          boost::asio::detached);
    auto pipeline = net::start_encode_pipeline(net::rtc_send_target(side.rtc, n.io().get_executor()), state, kW, kH,
                                               "rgba", kW, kH, kFps, std::move(idr_rx));
    if (!pipeline) std::_Exit(3);
    const auto tick = std::chrono::nanoseconds(1'000'000'000 / kFps);
    auto next = std::chrono::steady_clock::now();
    // At most 1800 pictures, 60 seconds' worth, which outlasts the receiver's 40-second limit.
    for (uint64_t i = 0; i < 60 * kFps; ++i) {
        auto frame = net::synthetic_pattern_frame(i, kW, kH);
        // Stamped after drawing, so the latency covers encoding, transport and decoding but not
        // the pattern itself.
        stamp(frame, now_ms());
        if (!pipeline->push({std::move(frame), std::chrono::steady_clock::now()})) break;
        char probe;
        // MSG_PEEK leaves signalling bytes for the link to read, and MSG_DONTWAIT returns -1 when
        // none wait. Only 0 means the other end has shut down.
        if (::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) == 0) break;  // the receiver is done
        // Deadlines advance by a fixed tick from the start, so a late picture does not shift the
        // later ones.
        next += tick;
        std::this_thread::sleep_until(next);
    }
    std::_Exit(0);
}

void BM_GlassToGlass720p30(benchmark::State& st) {
    // The child runs this same program and arrives here through the filter; with the variable set
    // it becomes the sender and never returns.
    if (auto fd = mirun::base::env::value("MIRUN_GLASS_SENDER_FD")) run_sender(std::stoi(*fd));
    // Set before the fork, so the child inherits the same settings through exec.
    mirun::base::env::set_value("MIRUN_ENCODER", "sw");
    mirun::base::env::set_value("MIRUN_GPU", "0");
    mirun::base::env::unset_value("MIRUN_INPROC_CODEC");
    std::vector<double> latencies;
    for (auto _ : st) {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return st.SkipWithError("socketpair");
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(fds[0]);
            // exec keeps descriptors open under the same number, so passing fds[1] as text is
            // enough for the new image to find its socket.
            const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
            ::setenv("MIRUN_GLASS_SENDER_FD", std::to_string(fds[1]).c_str(), 1);
            ::execl(self.c_str(), self.c_str(), "--benchmark_filter=BM_GlassToGlass720p30", nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        {
            rtc::testing::Net n;
            auto& side = n.add("receiver");
            n.link_remote(fds[0]);
            auto state = mirun::app::SharedState::create();
            auto [left_tx, left_rx] = mirun::base::make_channel<std::string>();
            boost::asio::co_spawn(n.io(),
                                  net::run_room_receive(side.rtc, state, std::move(side.rx->remote_video),
                                                        std::move(left_rx)),
                                  boost::asio::detached);
            n.run([&]() -> rtc::Task<std::expected<void, rtc::RtcError>> {
                co_return co_await side.rtc.connect_to("sender");
            });
            std::optional<uint32_t> last;
            const auto end = std::chrono::steady_clock::now() + 40s;
            size_t seen = 0;
            // Stops at 300 samples or after 40 seconds, whichever comes first.
            while (std::chrono::steady_clock::now() < end && latencies.size() < 10 * kFps) {
                std::optional<uint32_t> s;
                {
                    // The lock covers only the lookup and the stamp's reading, so the receive task
                    // can store pictures during the sleep.
                    auto frames = state->compose.layer_frames.lock();
                    if (auto it = frames->find("peer:sender"); it != frames->end()) s = read_stamp(it->second);
                }
                const uint32_t now = now_ms();
                // Polling each millisecond sees one picture many times; only a changed stamp
                // counts as a new one.
                if (s && s != last) {
                    last = s;
                    // The first second holds the connection's start-up, not the steady path.
                    if (++seen > kFps) latencies.push_back(double(uint32_t(now - *s)));
                }
                std::this_thread::sleep_for(1ms);
            }
            // Lets go of the channel's sender, then the shutdown makes the child's recv return 0,
            // so the waitpid below can finish.
            left_tx = {};
            ::shutdown(fds[0], SHUT_RDWR);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return st.SkipWithError("the sender process failed");
    }
    // Also keeps the indexes below valid. With 300 samples they are 150 and 285 of the sorted
    // list.
    if (latencies.size() < 30) return st.SkipWithError("too few pictures arrived");
    std::sort(latencies.begin(), latencies.end());
    st.counters["p50_ms"] = latencies[latencies.size() / 2];
    st.counters["p95_ms"] = latencies[latencies.size() * 95 / 100];
    st.counters["pictures"] = double(latencies.size());
}
// One iteration gathers the whole sample; latencies outlives the loop, so a second would find its
// quota already full.
BENCHMARK(BM_GlassToGlass720p30)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
