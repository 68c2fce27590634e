// The WebSocket client against a scripted wss server on loopback (certificate made at test time).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"
#include "signal/test_net.hpp"
#include "signal/test_support.hpp"

namespace mirun::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using ServerWs = websocket::stream<ssl::stream<tcp::socket>>;

using testing::Net;

// Accepts one wss connection, records the upgrade request, then runs the script.
class ScriptedServer {
public:
    using Script = std::function<void(ServerWs&)>;
    // Starts listening before the thread runs, so a client may connect as soon as the object
    // exists. Port 0 lets the system pick a free one, which base() reports. The certificate's path
    // goes into the environment because make_tls_context reads it at each wss connect.
    explicit ScriptedServer(Script script) : script_(std::move(script)) {
        cert_ = testing::make_test_cert(dir_.path());
        tls_.use_certificate_chain_file(cert_.cert.string());
        tls_.use_private_key_file(cert_.key.string(), ssl::context::pem);
        acceptor_.open(tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        base::env::set_value("MIRUN_TEST_CA_FILE", cert_.cert.string());
        thread_ = std::thread([this] { run(); });
    }
    // The thread is joined before the members it uses are destroyed; the variable is unset so that
    // later tests start without this certificate.
    ~ScriptedServer() {
        boost::system::error_code ec;
        acceptor_.close(ec);
        thread_.join();
        base::env::unset_value("MIRUN_TEST_CA_FILE");
    }
    std::string base() const { return "https://localhost:" + std::to_string(acceptor_.local_endpoint().port()); }
    SignalConfig config() const { return SignalConfig{base(), "ABC234", "0a1b2c3d"}; }
    // Returns a copy under the lock, as run stores the request on the server's thread.
    http::request<http::string_body> request() {
        std::lock_guard l(mutex_);
        return request_;
    }

private:
    // Reads the upgrade request itself and hands it to accept, because the tests compare its
    // headers and target. The request is stored before the answer goes out, so once a client's
    // connect has succeeded, request() has it.
    void run() {
        try {
            tcp::socket socket(io_);
            acceptor_.accept(socket);
            ServerWs ws(std::move(socket), tls_);
            ws.next_layer().handshake(ssl::stream_base::server);
            beast::flat_buffer buffer;
            http::request<http::string_body> req;
            http::read(ws.next_layer(), buffer, req);
            {
                std::lock_guard l(mutex_);
                request_ = req;
            }
            ws.accept(req);
            script_(ws);
        } catch (const std::exception&) {
            // the script ends by dropping the connection in some tests
        }
    }
    testing::TempDir dir_;
    testing::TestCert cert_;
    asio::io_context io_;
    ssl::context tls_{ssl::context::tls_server};
    tcp::acceptor acceptor_{io_};
    Script script_;
    std::mutex mutex_;
    http::request<http::string_body> request_;
    std::thread thread_;
};

// Throws when the connection closes, which ends a script through the catch in run.
std::string read_text(ServerWs& ws) {
    beast::flat_buffer b;
    ws.read(b);
    return beast::buffers_to_string(b.data());
}

// Empty both when 10 s pass without an event and when the queue has ended.
std::optional<SignalEvent> next_event(EventReceiver& rx) { return rx.recv_for(10s); }

TEST(SignalClient, HandshakeCarriesExactlyTheFiveHeadersThenPingsAtOnce) {
    // Declared before the server: the script uses it on the server's thread, and the server's
    // destructor joins that thread first.
    std::promise<std::string> first;
    ScriptedServer server([&](ServerWs& ws) {
        first.set_value(read_text(ws));
        ws.close(websocket::close_code::normal);
    });
    Net net;
    auto conn = net.connect(server.config());
    ASSERT_TRUE(conn) << conn.error().to_string();
    EXPECT_EQ(conn->client.user_id(), "0a1b2c3d");
    auto f = first.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get(), "ping");  // the default 30 s period still sends the first one at once

    auto req = server.request();
    EXPECT_EQ(req.target(), "/ws/ABC234?userId=0a1b2c3d&client=zediz");
    std::set<std::string> names;
    for (auto& field : req) names.insert(std::string(field.name_string()));
    // Comparing the whole set also catches a header too many, such as the User-Agent that open_ws
    // erases.
    EXPECT_EQ(names, (std::set<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version"}));
    EXPECT_EQ(req[http::field::sec_websocket_version], "13");
}

// The vid binds the user id to this install, so the service gets it and the log never does.
TEST(SignalClient, TheVidReachesTheServiceButNotTheLog) {
    ScriptedServer server([&](ServerWs& ws) { ws.close(websocket::close_code::normal); });
    auto config = server.config();
    config.vid = "5ec12e7f00d1";
    base::log::Capture log;
    Net net;
    ASSERT_TRUE(net.connect(config));
    EXPECT_EQ(server.request().target(), "/ws/ABC234?userId=0a1b2c3d&client=zediz&vid=5ec12e7f00d1");
    ASSERT_EQ(log.count("connecting to signaling"), 1u);
    // Every captured line is searched, not just the connecting one, so a vid logged anywhere else
    // in the connect path fails too.
    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find("5ec12e7f00d1"), std::string::npos) << line.message;
    EXPECT_TRUE(log.contains("&vid=…"));
}

TEST(SignalClient, KeepAliveRepeatsAtItsInterval) {
    std::atomic<int> pings{0};
    ScriptedServer server([&](ServerWs& ws) {
        // The first ping comes at once, so four need only three intervals, about 300 ms; at the
        // default 30 s next_event would give up first.
        while (pings < 4) {
            if (read_text(ws) == "ping") ++pings;
        }
        ws.close(websocket::close_code::normal);
    });
    Net net;
    auto conn = net.connect(server.config(), ConnectOptions{.keepalive_interval = 100ms});
    ASSERT_TRUE(conn);
    auto ev = next_event(conn->events);
    ASSERT_TRUE(ev && ev->closed());
    EXPECT_EQ(pings.load(), 4);
}

// Four frames go out, but only two events and then Closed must come back: "pong" is not JSON and
// the room-full frame is binary, so neither gives an event. The layout message arrives as an app
// event with its content intact, the peer-joined one as a typed server event.
TEST(SignalClient, ReaderTurnsFramesIntoEvents) {
    ScriptedServer server([&](ServerWs& ws) {
        ws.text(true);
        ws.write(asio::buffer(std::string("pong")));
        ws.binary(true);
        ws.write(asio::buffer(std::string(R"({"type":"room-full"})")));
        ws.text(true);
        ws.write(asio::buffer(std::string(R"({"type":"layout","z":[1]})")));
        ws.write(asio::buffer(std::string(R"({"type":"peer-joined","userId":"u2"})")));
        ws.close(websocket::close_code::normal);
        read_text(ws);  // until the client's close answer
    });
    Net net;
    auto conn = net.connect(server.config());
    ASSERT_TRUE(conn);
    auto ev = next_event(conn->events);
    ASSERT_TRUE(ev && ev->app());
    EXPECT_EQ(*ev->app(), Json::parse(R"({"type":"layout","z":[1]})"));
    ev = next_event(conn->events);
    ASSERT_TRUE(ev && ev->server());
    EXPECT_EQ(std::get<msg::PeerJoined>(*ev->server()).user_id, "u2");
    ev = next_event(conn->events);
    ASSERT_TRUE(ev && ev->closed());
    EXPECT_FALSE(ev->closed()->replaced);
    EXPECT_FALSE(next_event(conn->events));  // the queue ends after Closed
}

// The three forged messages carry a "from", the last one does not. Events are read in order, so
// getting one Kicked and then Closed shows that nothing came of the forged ones. The count is 1
// because the reader warns once and logs the others at debug.
TEST(SignalClient, ServiceKindsRelayedFromAMemberAreDroppedAndLoggedOnce) {
    base::log::Capture log;
    ScriptedServer server([&](ServerWs& ws) {
        ws.text(true);
        for (const char* forged : {R"({"type":"kicked","until":null,"from":"m0000001"})",
                                   R"({"type":"room-joined","userId":"0a1b2c3d","peers":["ghost001"],"from":"m0000001"})",
                                   R"({"type":"kicked","from":"m0000001"})"})
            ws.write(asio::buffer(std::string(forged)));
        ws.write(asio::buffer(std::string(R"({"type":"kicked","until":null})")));  // the service's own
        ws.close(websocket::close_code::normal);
        read_text(ws);
    });
    Net net;
    auto conn = net.connect(server.config());
    ASSERT_TRUE(conn);
    auto ev = next_event(conn->events);
    ASSERT_TRUE(ev && ev->server());
    EXPECT_EQ(to_string(*ev->server()), "Kicked { until: null }");
    ev = next_event(conn->events);
    ASSERT_TRUE(ev && ev->closed());
    EXPECT_EQ(log.count("forged service message dropped"), 1u);
}

// Each row ends the connection in one way and gives the two flags expected. The near misses
// matter: the right text with another code, the right code with other text, and a different letter
// case must leave both flags false.
TEST(SignalClient, ReplacedAndUserIdInUseOnlyForTheirCodeAndExactReason) {
    enum class End { Close, Reset, Eof };
    struct Row {
        End end;
        websocket::close_code code;
        const char* reason;
        bool replaced;
        bool user_id_in_use = false;
    };
    const Row rows[] = {
        {End::Close, websocket::close_code::normal, "replaced", true},
        {End::Close, websocket::close_code::normal, "Replaced", false},
        {End::Close, websocket::close_code::normal, "", false},
        {End::Close, websocket::close_code::going_away, "replaced", false},
        {End::Close, websocket::close_code::policy_error, "user id in use", false, true},
        {End::Close, websocket::close_code::normal, "user id in use", false, false},
        {End::Close, websocket::close_code::policy_error, "too many waiting", false, false},
        {End::Reset, {}, "", false},
        {End::Eof, {}, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(fmt::format("{} {} {}", static_cast<int>(row.end), static_cast<int>(row.code), row.reason));
        ScriptedServer server([&](ServerWs& ws) {
            // Waits until the client is past its handshake, so the end reaches run_signal_reader
            // and not open_ws.
            read_text(ws);  // the first ping
            auto& sock = beast::get_lowest_layer(ws);
            if (row.end == End::Close) {
                ws.close(websocket::close_reason(row.code, row.reason));
            } else if (row.end == End::Reset) {
                // Zero linger makes close send a reset, which the client's read reports as an
                // error.
                sock.set_option(asio::socket_base::linger(true, 0));
                sock.close();
            } else {
                // Ends the TCP stream without a TLS shutdown or a WebSocket close frame, so the
                // client sees it cut off.
                sock.shutdown(tcp::socket::shutdown_both);
                // Leaves the client time to read the end of the stream before the socket is
                // destroyed.
                std::this_thread::sleep_for(200ms);
            }
        });
        Net net;
        auto conn = net.connect(server.config());
        ASSERT_TRUE(conn);
        auto ev = next_event(conn->events);
        ASSERT_TRUE(ev && ev->closed());
        EXPECT_EQ(ev->closed()->replaced, row.replaced);
        EXPECT_EQ(ev->closed()->user_id_in_use, row.user_id_in_use);
    }
}

// After the service's close the writer may still be waiting on its queue; it takes a failed write
// to make it close the queue. Hence the repeated sends: the first ones may be accepted, a later
// one must fail.
TEST(SignalClient, SendFailsOnceTheWriterHasEnded) {
    ScriptedServer server([&](ServerWs& ws) {
        read_text(ws);
        ws.close(websocket::close_code::going_away);
    });
    Net net;
    auto conn = net.connect(server.config());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(next_event(conn->events));
    std::optional<SignalError> error;
    // 200 tries 25 ms apart give the writer about 5 s.
    for (int i = 0; i < 200 && !error; ++i) {
        if (auto r = conn->client.send_speaking(true); !r) error = r.error();
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->to_string(), "send channel closed");
}

TEST(SignalClient, DroppingTheLastHandleClosesWith1000) {
    std::promise<std::pair<int, std::string>> seen;
    ScriptedServer server([&](ServerWs& ws) {
        beast::flat_buffer b;
        boost::system::error_code ec;
        std::vector<std::string> texts;
        while (!ec) {
            ws.read(b, ec);
            if (!ec) texts.push_back(beast::buffers_to_string(b.data()));
            b.consume(b.size());
        }
        std::string joined;
        for (auto& t : texts) joined += t + ";";
        // Only a proper close gives its code; any other error gives -1, so a dropped connection
        // cannot pass for a close with 1000.
        seen.set_value({ec == websocket::error::closed ? static_cast<int>(ws.reason().code) : -1, joined});
    });
    Net net;
    {
        auto conn = net.connect(server.config());
        ASSERT_TRUE(conn);
        // The copy shares the Core, so the queue ends only when both it and conn are gone.
        SignalClient copy = conn->client;
        ASSERT_TRUE(copy.send_speaking(true));
        // conn (with its client and event queue) and the copy go here, as at the end of a session
    }
    auto f = seen.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    auto [code, texts] = f.get();
    EXPECT_EQ(code, 1000);
    // The queued text arrives before the close, which shows that the writer empties its queue
    // first; the keys are in byte order, as to_outgoing_text gives them.
    EXPECT_EQ(texts, R"(ping;{"active":true,"type":"speaking"};)");
}

TEST(SignalClient, ConnectFailuresAreWebSocketErrors) {
    Net net;
    // A bad room code never reaches the network.
    auto r = net.connect(SignalConfig{"https://localhost:1", "abc", "u"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SignalError::Kind::WebSocket);

    // Nobody listening.
    tcp::acceptor probe(net.io, {asio::ip::make_address("127.0.0.1"), 0});
    // Binding and then closing gives a port that was free a moment ago, so the connect is refused
    // rather than left waiting.
    auto port = probe.local_endpoint().port();
    probe.close();
    r = net.connect(SignalConfig{"http://127.0.0.1:" + std::to_string(port), "ABC234", "u"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with("websocket error: ")) << r.error().to_string();

    // Other schemes and hostless URLs.
    for (const char* base : {"ftp://127.0.0.1", "", "https://"}) {
        r = net.connect(SignalConfig{base, "ABC234", "u"});
        ASSERT_FALSE(r) << base;
        EXPECT_EQ(r.error().kind, SignalError::Kind::WebSocket);
    }
}

// Covers the deadline during the TLS handshake: the host is a literal address, TCP connects, and
// the client then waits for an answer.
TEST(SignalClient, SilentPeerHitsTheConnectTimeout) {
    asio::io_context io;
    tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
    // The kernel completes the TCP handshake from the backlog; nobody ever speaks TLS.
    Net net;
    auto start = std::chrono::steady_clock::now();
    auto r = net.connect(SignalConfig{"https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()), "ABC234", "u"},
                         ConnectOptions{.connect_timeout = 500ms});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    // The aborted handshake has an error text of its own; this one shows that fail lets the
    // timeout take precedence.
    EXPECT_EQ(r.error().to_string(), "websocket error: connection timed out");
    // Well above the 500 ms to allow for slow machines, yet below the default 10 s, so an ignored
    // option is caught.
    EXPECT_LT(took, 8s);
}

TEST(SignalClient, UntrustedCertificateIsRefused) {
    // The script is never reached: the client breaks off during the TLS handshake, which then
    // throws in run.
    ScriptedServer server([](ServerWs&) {});
    // The server's constructor sets the variable, so it is unset after that and before connecting;
    // the client then has only the system's roots.
    base::env::unset_value("MIRUN_TEST_CA_FILE");
    Net net;
    auto r = net.connect(server.config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, SignalError::Kind::WebSocket);
}

}  // namespace
}  // namespace mirun::signal
