/*
 * Checks the packed frames, the bounded page queue and the WebSocket server over real loopback
 * connections. The frame and queue tests call the packing and hub functions directly, while the
 * server tests start a server, connect through Client and publish through the hub that came back
 * with the port. A closed page leaves the hub's list during a publish, so the loops that wait for
 * the client count to fall keep publishing. Short timeouts are passed where a connection has to
 * lose its slot within the test. The final test exits its process, because it uses up the
 * descriptors.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/output/preview.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::vector<uint8_t> canvas_of(uint32_t w, uint32_t h, std::array<uint8_t, 4> bgra) {
    std::vector<uint8_t> c;
    c.reserve(size_t{w} * h * 4);
    for (uint32_t i = 0; i < w * h; ++i) c.insert(c.end(), bgra.begin(), bgra.end());
    return c;
}

// Skips the 8 header bytes and assumes rows of 640 pixels, so it fits the reduced frames and not
// full-size ones of another width. Pixel (8, 0) starts at byte 8 + 8 * 4 = 40.
const uint8_t* pixel(const std::vector<uint8_t>& frame, uint32_t x, uint32_t y) {
    return frame.data() + 8 + (size_t{y} * 640 + x) * 4;
}

TEST(PreviewFrame, CpuReductionLayoutCheckerAndAverages) {
    auto clear = canvas_of(1280, 720, {0, 0, 0, 0});
    auto frame = pack_preview_frame(clear, 1280, 720, true);
    // 8 header bytes plus 640 * 360 * 4 = 921,600 bytes of pixels.
    ASSERT_EQ(frame.size(), 921'608u);
    // The magic goes out low byte first, then 640 = 0x0280 as 80 02 and 360 = 0x0168 as 68 01.
    EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 8), (std::vector<uint8_t>{0x01, 0x4E, 0x52, 0x4D, 0x80, 0x02, 0x68, 0x01}));
    EXPECT_EQ(std::vector<uint8_t>(pixel(frame, 0, 0), pixel(frame, 0, 0) + 4), (std::vector<uint8_t>{14, 14, 18, 255}));
    // The shade differs 8 pixels to the right and is back to the first one 8 rows below that, so
    // the pattern alternates along both axes.
    EXPECT_EQ(std::vector<uint8_t>(pixel(frame, 8, 0), pixel(frame, 8, 0) + 4), (std::vector<uint8_t>{22, 22, 26, 255}));
    EXPECT_EQ(std::vector<uint8_t>(pixel(frame, 8, 8), pixel(frame, 8, 8) + 4), (std::vector<uint8_t>{14, 14, 18, 255}));
    auto bare = pack_preview_frame(clear, 1280, 720, false);
    EXPECT_TRUE(std::all_of(bare.begin() + 8, bare.end(), [](uint8_t b) { return b == 0; }));

    // One opaque red pixel in a 2 x 2 box.
    auto one_red = canvas_of(1280, 720, {0, 0, 0, 0});
    // Canvas bytes run B, G, R, A, so index 2 is red.
    one_red[0] = 0, one_red[1] = 0, one_red[2] = 255, one_red[3] = 255;
    auto red = pack_preview_frame(one_red, 1280, 720, false);
    // The colour is weighted by alpha, so the three clear pixels do not darken it and red stays
    // 255. Alpha is a plain average, 255 / 4 = 63.75, cut down to 63.
    EXPECT_EQ(std::vector<uint8_t>(pixel(red, 0, 0), pixel(red, 0, 0) + 4), (std::vector<uint8_t>{255, 0, 0, 63}));

    // 1920 x 1080 uses 3 x 3 boxes: a blue column at x = 2 stays inside output column 0.
    auto wide = canvas_of(1920, 1080, {0, 0, 0, 255});
    for (uint32_t y = 0; y < 1080; ++y) wide[(size_t{y} * 1920 + 2) * 4] = 255;
    auto w = pack_preview_frame(wide, 1920, 1080, false);
    // One of the three columns in the box is blue, so the average is 255 / 3 = 85. Blue is byte 0
    // in the canvas but byte 2 in the frame, which is R, G, B, A.
    EXPECT_EQ(pixel(w, 0, 0)[2], 85);
    EXPECT_EQ(pixel(w, 1, 0)[2], 0);
}

TEST(PreviewFrame, FullQueueDropsAndGoneQueuesLeave) {
    PreviewHub hub;
    auto slow = std::make_shared<PreviewQueue>();
    auto gone = std::make_shared<PreviewQueue>();
    hub.add(slow);
    hub.add(gone);
    gone->close_receiver();
    // With room for two frames, 0 and 1 stay and 2 and 3 are dropped: a full queue turns away the
    // new frame and keeps the old ones. The same publishes remove the queue whose receiver is
    // closed.
    for (uint8_t i = 0; i < 4; ++i) publish_preview_frame(hub, {i});
    EXPECT_EQ(preview_client_count(hub), 1u);
    EXPECT_EQ((**slow->take())[0], 0);
    EXPECT_EQ((**slow->take())[0], 1);
    // A queue that overflowed is still in the list and takes frames again once there is room.
    // take() blocks, so a lost frame here would hang the test rather than fail it.
    publish_preview_frame(hub, {9});
    EXPECT_EQ((**slow->take())[0], 9);
}

// A page of the program: its handshake names the loopback Host and the page's token, unless a
// case says otherwise.
struct Client {
    // Declared before the stream, which is built on it and must be destroyed first.
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    struct Ask {
        std::optional<std::string> origin;
        std::optional<std::string> host;    // default "127.0.0.1:<port>"
        std::optional<std::string> target;  // default "/<token>/"
    };
    // Returns the first error of the TCP connect or the handshake; a code that tests false means
    // the page got in.
    beast::error_code connect(uint16_t port, const PreviewHub& hub, const Ask& ask = {}) {
        beast::error_code ec;
        ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
        if (ec) return ec;
        // Without an origin in the request no Origin header is set, a case the server lets through
        // when Host and path are right.
        if (ask.origin)
            ws.set_option(websocket::stream_base::decorator(
                [o = *ask.origin](websocket::request_type& req) { req.set(beast::http::field::origin, o); }));
        ws.handshake(ask.host.value_or(fmt::format("127.0.0.1:{}", port)), ask.target.value_or("/" + hub.page_token() + "/"), ec);
        return ec;
    }
    // Blocks until a whole message has arrived. An error gives an empty vector, which no
    // comparison with a real frame can match.
    std::vector<uint8_t> read() {
        beast::flat_buffer b;
        beast::error_code ec;
        ws.read(b, ec);
        if (ec) return {};
        auto d = static_cast<const uint8_t*>(b.data().data());
        return {d, d + b.size()};
    }
};

// Lets every page thread see its socket close and finish logging before the test process exits.
void drain(PreviewHub& hub) {
    // Each publish wakes the page threads and removes the queues that have closed. The loop gives
    // up after 500 sleeps of 10 ms, about 5 seconds.
    for (int i = 0; i < 500 && hub.client_count() > 0; ++i) {
        publish_preview_frame(hub, {0});
        std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(100ms);
}

// A client's handshake can finish before the server thread has added its queue to the hub, so a
// successful connect does not yet mean the page is listed. Tests that publish just one frame wait
// here first, or the page could miss it.
bool wait_for_clients(PreviewHub& hub, size_t n) {
    for (int i = 0; i < 500 && hub.client_count() != n; ++i) std::this_thread::sleep_for(10ms);
    return hub.client_count() == n;
}

// Only our own pages get in: a foreign Origin or Host, or a path without the page's token, is
// refused before the upgrade, however the rest of the handshake looks.
TEST(PreviewServer, PagesReceiveFramesAndEveryOtherHandshakeIsRefused) {
    // Eight slots and 1500 ms for the handshake; the send timeout keeps its default of 3000 ms.
    auto server = start_preview_server({8, 1500});
    ASSERT_TRUE(server) << server.error();
    auto [port, hub] = *server;
    hub->set_allowed_origins({"http://127.0.0.1:5555"});

    // A connection that never finishes its handshake must not hold up the others.
    asio::io_context raw_io;
    tcp::socket raw(raw_io);
    beast::error_code raw_ec;
    raw.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), raw_ec);
    ASSERT_FALSE(raw_ec);

    const std::string token = hub->page_token();
    // The cases below rely on this length: 48 letters make a wrong token of the right size, and 47
    // characters cut the real one short by one.
    ASSERT_EQ(token.size(), 48u);
    // Each case changes a single field and leaves the others at their accepted defaults, so a
    // refusal points to that one check.
    const std::pair<const char*, Client::Ask> refused[] = {
        {"a foreign origin", {.origin = "http://evil.example"}},
        {"a rebinding name", {.host = fmt::format("evil.example:{}", port)}},
        {"a host without the port", {.host = "127.0.0.1"}},
        {"no token", {.target = "/"}},
        {"another token", {.target = "/" + std::string(48, 'a') + "/"}},
        {"the token cut short", {.target = "/" + token.substr(0, 47) + "/"}},
        {"the token as a query", {.target = "/?" + token}},
    };
    for (const auto& [what, ask] : refused) {
        Client c;
        // The client reports this error when the server answers with something other than an
        // upgrade. A connection closed without an answer, as happens when the slots are full,
        // would give a different error and fail here.
        EXPECT_EQ(c.connect(port, *hub, ask), websocket::error::upgrade_declined) << what;
    }
    Client own, plain, localhost;
    // Three forms that must pass: a listed Origin, no Origin at all, and localhost in place of the
    // address.
    ASSERT_FALSE(own.connect(port, *hub, {.origin = "http://127.0.0.1:5555"}));
    ASSERT_FALSE(plain.connect(port, *hub));
    ASSERT_FALSE(localhost.connect(port, *hub, {.host = fmt::format("localhost:{}", port)}));
    ASSERT_TRUE(wait_for_clients(*hub, 3));

    auto frame = pack_preview_frame(canvas_of(1280, 720, {0, 0, 255, 255}), 1280, 720, true);
    publish_preview_frame(*hub, frame);
    EXPECT_EQ(own.read(), frame);
    EXPECT_EQ(plain.read(), frame);
    EXPECT_EQ(localhost.read(), frame);
    localhost.ws.next_layer().close();

    // A closed page leaves the list on a later publish.
    plain.ws.next_layer().close();
    // The own page no longer reads here, so its thread may sit in a blocked write. The sleeps add
    // up to at most 2 seconds, below the 3000 ms after which that page would be dropped too.
    for (int i = 0; i < 200 && hub->client_count() > 1; ++i) {
        publish_preview_frame(*hub, frame);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(hub->client_count(), 1u);
    raw.close();
    own.ws.next_layer().close();
    drain(*hub);
}

// A page as the browser runs it: reconnects until it gets in, then expects a frame.
bool page_gets_a_frame(uint16_t port, const PreviewHub& hub, std::chrono::seconds within) {
    auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        Client page;
        if (!page.connect(port, hub)) {
            auto frame = page.read();
            page.ws.next_layer().close();
            return frame.size() > 8 && frame[0] == 0x01 && frame[3] == 0x4D;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Publishes CPU-sized frames at the compositor's pace until it goes.
struct Publisher {
    // Set by the destructor before it joins, so the thread ends within one sleep. The hub is held
    // by reference and must outlive the publisher.
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Publisher(PreviewHub& hub) {
        auto frame = pack_preview_frame(canvas_of(640, 360, {0, 0, 255, 255}), 640, 360, true);
        thread = std::thread([this, &hub, frame] {
            while (!stop) {
                publish_preview_frame(hub, frame);
                std::this_thread::sleep_for(30ms);
            }
        });
    }
    ~Publisher() {
        stop = true;
        thread.join();
    }
};

TEST(PreviewServer, SilentClientsCannotHoldEverySlot) {
    // Handshakes trickle a byte well inside the per-read limit and never finish; upgraded clients
    // never read, so their frame writes block.
    for (bool upgrade : {true, false}) {
        SCOPED_TRACE(upgrade ? "upgraded, never reading" : "handshake one byte at a time");
        // Both limits are 1000 ms, for the whole handshake and for one frame.
        auto server = start_preview_server({8, 1000, 1000});
        ASSERT_TRUE(server) << server.error();
        auto [port, hub] = *server;
        std::atomic<bool> stop{false};
        std::vector<std::unique_ptr<Client>> silent;
        std::vector<std::thread> tricklers;
        // Eight connections match max_clients, so the later page gets in only after the server has
        // dropped one of them.
        for (int i = 0; i < 8; ++i) {
            auto c = std::make_unique<Client>();
            if (upgrade) {
                ASSERT_FALSE(c->connect(port, *hub));
            } else {
                c->ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
                // The thread keeps a reference to a socket inside the heap-allocated Client.
                // Moving the unique_ptr into the list leaves that object where it is, so the
                // reference stays valid.
                tricklers.emplace_back([&stop, &s = c->ws.next_layer()] {
                    // The blank line that ends the headers never comes; after this text the
                    // padding header just grows.
                    std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: ";
                    for (size_t n = 0; !stop; ++n) {
                        char byte = n < request.size() ? request[n] : 'a';
                        beast::error_code ec;
                        asio::write(s, asio::buffer(&byte, 1), ec);
                        if (ec) return;
                        // A timeout restarted by each byte would never expire at this pace, since
                        // 300 ms is under 1000 ms. A deadline over the whole handshake passes
                        // after about four bytes.
                        std::this_thread::sleep_for(300ms);
                    }
                });
            }
            silent.push_back(std::move(c));
        }
        {
            // The frames do two jobs: they fill the buffers of the pages that never read until a
            // write times out, and they give the new page something to receive. The block ends the
            // publisher before the clean-up.
            Publisher publisher(*hub);
            EXPECT_TRUE(page_gets_a_frame(port, *hub, 20s));
        }
        // The threads must be joined before the sockets are closed, because they write to them.
        stop = true;
        for (auto& t : tricklers) t.join();
        for (auto& c : silent) c->ws.next_layer().close();
        drain(*hub);
    }
}

TEST(PreviewServer, PagesClosedWhileNoFramesFlowFreeTheirSlots) {
    auto server = start_preview_server({8, 1000, 1000});
    ASSERT_TRUE(server) << server.error();
    auto [port, hub] = *server;
    // No frame is published here, so no write can fail; the slots come back only because idle page
    // threads check their sockets between waits.
    for (int i = 0; i < 8; ++i) {
        Client c;
        ASSERT_FALSE(c.connect(port, *hub));
        c.ws.next_layer().close();
    }
    std::vector<std::unique_ptr<Client>> pages;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Connects are refused until slots are free again, so holding eight pages at once proves that
    // all eight came back.
    while (pages.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        auto c = std::make_unique<Client>();
        if (!c->connect(port, *hub)) pages.push_back(std::move(c));
        else std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(pages.size(), 8u);
    // Publishing also clears the entries the closed pages left.
    auto frame = pack_preview_frame(canvas_of(640, 360, {0, 255, 0, 255}), 640, 360, false);
    // Before the first publish a count of 8 may be the closed pages' leftover entries, so the
    // first round always publishes.
    for (int i = 0; i < 500 && (i == 0 || hub->client_count() != 8); ++i) {
        publish_preview_frame(*hub, frame);
        std::this_thread::sleep_for(10ms);
    }
    for (auto& p : pages) EXPECT_EQ(p->read(), frame);
    for (auto& p : pages) p->ws.next_layer().close();
    drain(*hub);
}

TEST(PreviewServer, ClientCapRefusesExtraConnections) {
    auto server = start_preview_server({2, 2000});
    ASSERT_TRUE(server);
    auto [port, hub] = *server;
    Client a, b, c;
    ASSERT_FALSE(a.connect(port, *hub));
    ASSERT_FALSE(b.connect(port, *hub));
    ASSERT_TRUE(wait_for_clients(*hub, 2));
    // The TCP connect may succeed, but the server closes the socket without an HTTP answer, so the
    // handshake returns an error.
    EXPECT_TRUE(c.connect(port, *hub));
    a.ws.next_layer().close();
    b.ws.next_layer().close();
    drain(*hub);
}

// The accept loop of a process without a free descriptor: the waiting connection makes every
// accept fail at once, and the loop must pause between tries rather than spin.
void count_accepts_without_descriptors() {
    std::atomic<size_t> tries{0};
    // Retries are logged at debug level, while the warning appears only for the first failure in a
    // row, so debug must be on to count them.
    base::log::set_filter("info,mirun_app::preview=debug");
    base::log::add_observer([&](base::log::Level, std::string_view, std::string_view m) {
        if (m.starts_with("preview ws accept retry")) ++tries;
    });
    auto server = start_preview_server();
    if (!server) std::_Exit(2);
    // Opened before the limit drops, since no descriptor can be had afterwards.
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    int top = client;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        top = std::max(top, std::stoi(e.path().filename().string()));
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    // The limit is one above the highest number allowed, so top + 1 keeps descriptors up to top.
    // The dup loop then fills the gaps below it until it fails.
    lim.rlim_cur = rlim_t(top) + 1;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) std::_Exit(3);
    while (::dup(client) >= 0) {
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->first);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the connection in the listen queue without an accept, so it stays
    // pending and each accept fails at once.
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) std::_Exit(4);
    constexpr auto kWindow = 1s;
    std::this_thread::sleep_for(kWindow);
    const size_t n = tries.load();
    std::fprintf(stderr, "accept tries in %lld ms: %zu\n", static_cast<long long>(kWindow / 1ms), n);
    // _Exit ends the process without returning, as the detached accept thread could still log to
    // an observer that refers to the local counter. Code 1 means a wrong count; 2 to 4 mean the
    // setup failed.
    std::_Exit(n >= 1 && n <= 30 ? 0 : 1);  // about ten with the pause; spinning makes it thousands
}

// The child process keeps the lowered limit and the log observer away from the other tests. Its
// output must also contain the printed count line.
TEST(PreviewServerDeathTest, AcceptErrorsAreRetriedAfterAPause) {
    EXPECT_EXIT(count_accepts_without_descriptors(), ::testing::ExitedWithCode(0), "accept tries");
}

}  // namespace
}  // namespace mirun::app
