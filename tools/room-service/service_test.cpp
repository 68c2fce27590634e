// The room service as a running process, under the traffic of hostile members and clients.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "connections.hpp"
#include "signal/http.hpp"
#include "signal/test_room.hpp"
#include "signal/test_support.hpp"

namespace mirun::room_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using signal::Json;
using signal::testing::RoomMember;
using signal::testing::RoomServiceProcess;
namespace msg = signal::msg;

unsigned short port_of(const std::string& base) { return static_cast<unsigned short>(std::stoi(base.substr(base.rfind(':') + 1))); }

// A member speaking raw WebSocket, for texts the real client would never send, and for members
// that never read.
struct RawMember {
    asio::io_context io;
    websocket::stream<tcp::socket> ws{io};
    // `from`: the source address.
    RawMember(unsigned short port, const std::string& target, const char* from = nullptr) {
        if (from) {
            ws.next_layer().open(tcp::v4());
            ws.next_layer().bind({asio::ip::make_address(from), 0});
        }
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", target);
        timeval limit{10, 0};  // a read that gets nothing fails rather than hangs
        setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    Json read() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }
};

long rss_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    return -1;
}

size_t open_files(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
         it.increment(ec))
        ++n;
    return n;
}

std::expected<signal::HttpReply, signal::HttpError> get(const std::string& base, const std::string& path,
                                                        std::chrono::milliseconds timeout = 5s) {
    return signal::http_request(base + path, std::nullopt, "", timeout);
}

class ServiceTest : public ::testing::Test {
protected:
    void start(std::vector<std::string> args = {}) {
        service.emplace(std::move(args));
        base = service->base();
    }
    RoomMember join(const std::string& user, const std::string& room = "ROOM22", std::optional<std::string> vid = std::nullopt) {
        signal::SignalConfig config{base, room, user};
        config.vid = std::move(vid);
        return RoomMember::join(net, std::move(config));
    }
    std::optional<RoomServiceProcess> service;
    std::string base;
    signal::testing::Net net;
};

std::string nested(const std::string& shape, size_t depth) {
    if (shape == "objects") {
        std::string s;
        for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
        s += "1";
        s += std::string(depth, '}');
        return s;
    }
    std::string arrays = std::string(depth, '[') + std::string(depth, ']');
    if (shape == "arrays") return arrays;
    return R"({"type":"layout","a":)" + arrays + R"(,"b":1})";  // an array inside an object with a second key
}

// A socket that has sent `bytes` and then waits: a request half read, an upload half sent.
int send_partly(unsigned short port, const std::string& bytes) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "connect failed";
        return fd;
    }
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
}

// Every stop, whatever is connected at the moment, ends the process with status 0: members in
// rooms (one with a full queue it does not read), a request whose header is half sent, an upload
// whose body is, and a connection that has sent nothing.
TEST_F(ServiceTest, AStopWithMembersConnectedExitsCleanly) {
    const std::string blob = Json{{"type", "layout"}, {"blob", std::string(1u << 20, 'x')}}.dump();
    for (int run = 0; run < 6; ++run) {
        SCOPED_TRACE(fmt::format("run {}", run));
        signal::testing::TempDir data;
        start({"--data", data.path().string()});
        const auto port = port_of(base);
        auto a = join("stop0001");
        auto b = join("stop0002", "ROOM23");
        RawMember idle(port, "/ws/ROOM22?userId=stop0003&client=x");
        RawMember sender(port, "/ws/ROOM22?userId=stop0004&client=x");
        for (int i = 0; i < 4; ++i) sender.send(blob);  // more than the idle member's socket takes
        std::vector<int> fds;
        fds.push_back(send_partly(port, "GET /version HTTP/1.1\r\nHost: 127.0."));
        fds.push_back(send_partly(port, "POST /beta-log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                        "Content-Length: 4000\r\n\r\n{\"log\":\""));
        fds.push_back(send_partly(port, ""));
        // Every one of them reached the service before the stop.
        ASSERT_EQ(get(base, "/version")->status, 200);
        if (run % 2) std::this_thread::sleep_for(std::chrono::milliseconds(50 * run));
        const int status = service->stop();
        for (int fd : fds) close(fd);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

TEST_F(ServiceTest, DeeplyNestedMessagesLeaveEveryRoomWorking) {
    start();
    auto a = join("aaaa0001");
    a.next_as<msg::RoomJoined>();
    auto b = join("bbbb0002");
    b.next_as<msg::RoomJoined>();
    a.next_as<msg::PeerJoined>();
    auto c = join("cccc0003", "OTHER2");
    c.next_as<msg::RoomJoined>();
    RawMember attacker(port_of(base), "/ws/OTHER2?userId=dddd0004&client=x");
    c.next_as<msg::PeerJoined>();

    for (const char* shape : {"array-in-object", "objects", "arrays"}) {
        SCOPED_TRACE(shape);
        attacker.send(nested(shape, 1'000'000));
        // The service is still there, both rooms still relay, and the deep text reached nobody.
        ASSERT_TRUE(a.conn.client.send_speaking(true));
        EXPECT_EQ(b.next_as<msg::Speaking>().from, "aaaa0001");
        attacker.send(R"({"type":"speaking","active":true})");
        EXPECT_EQ(c.next_as<msg::Speaking>().from, "dddd0004");
    }
    // Up to the limit a message still goes through.
    attacker.send(nested("array-in-object", 127));
    auto ev = c.next();
    ASSERT_TRUE(ev.app());
    EXPECT_EQ(ev.app()->at("from"), "dddd0004");
}

TEST_F(ServiceTest, ServiceKindsFromAMemberReachNobody) {
    start();
    // The victim reads every text the service sends, as any client would.
    RawMember victim(port_of(base), "/ws/ROOM22?userId=aaaa0001&client=x");
    EXPECT_EQ(victim.read().at("type"), "room-joined");
    auto forger = join("bbbb0002");
    forger.next_as<msg::RoomJoined>();
    EXPECT_EQ(victim.read(), (Json{{"type", "peer-joined"}, {"userId", "bbbb0002"}}));

    for (const auto& forged : {Json{{"type", "kicked"}, {"until", nullptr}},
                               Json{{"type", "room-joined"}, {"userId", "aaaa0001"}, {"peers", {"ghost001"}}},
                               Json{{"type", "peer-left"}, {"userId", "bbbb0002"}},
                               Json{{"type", "room-lock-state"}, {"locked", true}}}) {
        ASSERT_TRUE(forger.conn.client.send_json(forged));
        ASSERT_TRUE(forger.conn.client.send_json_to("aaaa0001", forged));
    }
    // The victim's next text is the forger's ordinary message: nothing came before it.
    ASSERT_TRUE(forger.conn.client.send_speaking(true));
    EXPECT_EQ(victim.read(), (Json{{"type", "speaking"}, {"active", true}, {"from", "bbbb0002"}}));
}

TEST_F(ServiceTest, AUserIdIsTakenOverOnlyWithItsVid) {
    start();
    const std::string host_vid = "0123456789abcdef0123456789abcdef";
    auto host = join("aaaa0001", "ROOM22", host_vid);
    host.next_as<msg::RoomJoined>();
    auto guest = join("bbbb0002", "ROOM22", "fedcba9876543210fedcba9876543210");
    guest.next_as<msg::RoomJoined>();
    host.next_as<msg::PeerJoined>();

    // Knowing the host's user id is not enough, with another vid or with none.
    for (std::optional<std::string> vid : {std::optional<std::string>("ffffffffffffffffffffffffffffffff"),
                                           std::optional<std::string>()}) {
        signal::SignalConfig config{base, "ROOM22", "aaaa0001"};
        config.vid = vid;
        auto thief = net.connect(config);
        EXPECT_FALSE(thief);
    }
    std::string upgrade_error;
    {
        tcp::iostream s("127.0.0.1", std::to_string(port_of(base)));
        s << "GET /ws/ROOM22?userId=aaaa0001&client=x&vid=ffff HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
             "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        std::getline(s, upgrade_error, '\0');
    }
    EXPECT_TRUE(upgrade_error.starts_with("HTTP/1.1 409")) << upgrade_error;
    EXPECT_NE(upgrade_error.find(R"({"error":"user id in use"})"), std::string::npos) << upgrade_error;
    ASSERT_TRUE(host.conn.client.send_speaking(true));
    EXPECT_EQ(guest.next_as<msg::Speaking>().from, "aaaa0001");

    // The same participant reconnecting still takes its own place.
    auto again = join("aaaa0001", "ROOM22", host_vid);
    EXPECT_EQ(again.next_as<msg::RoomJoined>().peers, (std::vector<std::string>{"bbbb0002"}));
    auto ended = host.next();
    ASSERT_TRUE(ended.closed());
    EXPECT_TRUE(ended.closed()->replaced);
    EXPECT_EQ(guest.next_as<msg::PeerJoined>().user_id, "aaaa0001");

    // A permanently kicked install stays out under a new user id.
    ASSERT_TRUE(again.conn.client.send_json(Json{{"type", "room-kick"}, {"target", "bbbb0002"}, {"duration", -1}}));
    EXPECT_EQ(guest.next_as<msg::Kicked>().until.state, signal::KickUntil::State::null);
    auto back = join("eeee0005", "ROOM22", "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(back.next_as<msg::Kicked>().until.state, signal::KickUntil::State::null);
    auto other = join("eeee0006", "ROOM22", "11111111111111111111111111111111");
    other.next_as<msg::RoomJoined>();
}

TEST_F(ServiceTest, NoMemberGetsAnotherCutOffOrTakesItsId) {
    start();
    const auto port = port_of(base);
    const std::string vid = "0123456789abcdef0123456789abcdef";
    auto a = std::make_unique<RawMember>(port, "/ws/ROOM22?userId=aaaa0001&client=x&vid=" + vid);
    EXPECT_EQ(a->read()["type"], "room-joined");
    RawMember evil(port, "/ws/ROOM22?userId=evil0002&client=x");
    EXPECT_EQ(evil.read()["type"], "room-joined");
    EXPECT_EQ(a->read()["type"], "peer-joined");

    // Two messages that never fit in one queue together, to a member that reads all it gets.
    const std::string big = Json{{"type", "layout"}, {"to", "aaaa0001"}, {"blob", std::string(15u << 20, 'x')}}.dump();
    evil.send(big);
    evil.send(big);
    const std::string ping = Json{{"type", "speaking"}, {"active", true}, {"to", "aaaa0001"}}.dump();
    evil.send(ping);
    for (Json m = a->read(); m["type"] != "speaking"; m = a->read()) ASSERT_EQ(m["type"], "layout");
    evil.send(ping);
    EXPECT_EQ(a->read()["type"], "speaking") << "the reader was cut off";

    // Once it is gone, its user id stays its install's while the room lives.
    a.reset();
    for (Json m = evil.read(); m["type"] != "peer-left"; m = evil.read()) {
    }
    for (std::optional<std::string> other : {std::optional<std::string>(), std::optional<std::string>("ffffffffffffffffffffffffffffffff")}) {
        signal::SignalConfig config{base, "ROOM22", "aaaa0001"};
        config.vid = other;
        EXPECT_FALSE(net.connect(config)) << "taken with vid " << other.value_or("(none)");
    }
    auto back = join("aaaa0001", "ROOM22", vid);
    EXPECT_EQ(back.next_as<msg::RoomJoined>().peers, (std::vector<std::string>{"evil0002"}));
}

TEST_F(ServiceTest, MembersThatDoNotReadCannotGrowTheServiceMemory) {
    start();
    const auto port = port_of(base);
    std::vector<std::unique_ptr<RawMember>> idle;
    for (int i = 0; i < 7; ++i)
        idle.push_back(std::make_unique<RawMember>(port, fmt::format("/ws/ROOM22?userId=idle{:04}&client=x", i)));
    RawMember sender(port, "/ws/ROOM22?userId=sender01&client=x");
    const std::string blob = Json{{"type", "layout"}, {"blob", std::string(1u << 20, 'x')}}.dump();

    std::atomic<bool> stop{false};
    std::thread send_loop([&] {
        try {
            while (!stop) sender.send(blob);
        } catch (const std::exception&) {
        }
    });
    long peak = 0;
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end && peak < 100 * 1024) {
        peak = std::max(peak, rss_kib(service->pid()));
        std::this_thread::sleep_for(100ms);
    }
    stop = true;
    beast::error_code ignored;
    sender.ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    send_loop.join();
    EXPECT_LT(peak, 100 * 1024) << "VmRSS peak in KiB";
    EXPECT_TRUE(get(base, "/version"));
}

// Sockets that connect and never send a byte.
std::vector<int> hold_idle_connections(unsigned short port, size_t n) {
    std::vector<int> fds;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (size_t i = 0; i < n; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ADD_FAILURE() << "connection " << i << " failed";
            if (fd >= 0) close(fd);
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

TEST_F(ServiceTest, IdleConnectionsDoNotLockOthersOut) {
    struct Case {
        const char* name;
        rlim_t files;  // the service's descriptor limit, lowered after its start; 0: as started
        size_t idle;
    } cases[] = {
        {"more connections than the cap", 0, 3000},
        {"descriptors run out below the cap", 256, 800},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        if (c.files) {
            rlimit lim{c.files, c.files};
            ASSERT_EQ(prlimit(service->pid(), RLIMIT_NOFILE, &lim, nullptr), 0);
        }
        auto fds = hold_idle_connections(port_of(base), c.idle);
        auto version = get(base, "/version", 1s);
        ASSERT_TRUE(version) << version.error().text;
        EXPECT_EQ(version->status, 200);
        EXPECT_LE(open_files(service->pid()), 1024u + 64u);
        for (int fd : fds) close(fd);
        service.reset();
    }
}

std::expected<signal::HttpReply, signal::HttpError> upload(const std::string& base, const std::string& body) {
    return signal::http_request(base + "/beta-log", body, "application/json", 10s);
}

TEST_F(ServiceTest, OneClientWithAThousandMembersDoesNotShutOutANewcomer) {
    start();
    const auto port = port_of(base);
    std::vector<std::unique_ptr<RawMember>> held;
    size_t refused = 0;
    for (int i = 0; i < 1000; ++i) {
        try {
            const int room = i / 8;  // rooms of eight, as full as they can be
            const std::string code = fmt::format("HOGA{}{}", char('A' + room / 26), char('A' + room % 26));
            auto m = std::make_unique<RawMember>(port, fmt::format("/ws/{}?userId=hog{:05}&client=x", code, i), "127.0.0.2");
            if (m->read()["type"] == "room-joined") held.push_back(std::move(m));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    EXPECT_LE(held.size(), kMaxConnectionsPerAddress);
    EXPECT_GT(refused, 0u);
    auto newcomer = join("newc0001", "ROOM22");
    newcomer.next_as<msg::RoomJoined>();
    auto version = get(base, "/version", 2s);
    ASSERT_TRUE(version) << version.error().text;
    EXPECT_EQ(version->status, 200);
}

TEST_F(ServiceTest, UploadsHaveASizeLimitAndARateLimit) {
    signal::testing::TempDir data;
    start({"--data", data.path().string()});
    const std::string log = Json{{"log", std::string(1u << 20, 'l')}, {"room", "ROOM22"}}.dump();

    // Larger than any session log: refused from its header, before its body is read.
    std::string head;
    {
        tcp::iostream s("127.0.0.1", std::to_string(port_of(base)));
        s << "POST /beta-log HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: "
          << (9u << 20) << "\r\n\r\n" << std::flush;
        std::getline(s, head);
    }
    EXPECT_TRUE(head.starts_with("HTTP/1.1 413")) << head;

    for (int i = 1; i < 10; ++i) {  // the refused one counted as well
        auto r = upload(base, log);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200) << "upload " << i;
    }
    auto eleventh = upload(base, log);
    ASSERT_TRUE(eleventh);
    EXPECT_EQ(eleventh->status, 429);
    size_t stored = 0;
    for (auto& e : std::filesystem::directory_iterator(data.path() / "beta-log")) stored += e.is_regular_file();
    EXPECT_EQ(stored, 9u);
    EXPECT_EQ(get(base, "/version")->status, 200);  // only uploads are limited
}

// An upload sent from a given local address; the status it was answered with.
int upload_from(unsigned short port, const char* from, const std::string& body) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    beast::http::request<beast::http::string_body> req{beast::http::verb::post, "/beta-log", 11};
    req.set(beast::http::field::host, "127.0.0.1");
    req.set(beast::http::field::content_type, "application/json");
    req.body() = body;
    req.prepare_payload();
    beast::http::write(socket, req);
    beast::flat_buffer buffer;
    beast::http::response<beast::http::string_body> res;
    beast::http::read(socket, buffer, res);
    return res.result_int();
}

// Strangers from ten local addresses upload all they may: each keeps its own latest within its
// share, the quota fills and refuses them, and the user's upload stays.
TEST_F(ServiceTest, StrangersCannotPushAnotherSendersUploadOut) {
    signal::testing::TempDir data;
    start({"--data", data.path().string(), "--upload-quota", "8"});  // 1 MiB an address
    const auto port = port_of(base);
    const std::string log = Json{{"log", std::string(300u << 10, 'l')}, {"room", "ROOM22"}}.dump();
    ASSERT_EQ(upload_from(port, "127.0.0.1", log), 200);
    const auto user = *std::filesystem::directory_iterator(data.path() / "beta-log");
    std::map<int, size_t> answers;
    for (int a = 2; a <= 11; ++a)
        for (int i = 0; i < 10; ++i) ++answers[upload_from(port, fmt::format("127.0.0.{}", a).c_str(), log)];
    EXPECT_GT(answers[200], 0u);
    EXPECT_GT(answers[507], 0u);
    EXPECT_EQ(answers[200] + answers[507], 100u);
    EXPECT_TRUE(std::filesystem::exists(user.path()));
    uint64_t total = 0;
    for (auto& e : std::filesystem::directory_iterator(data.path() / "beta-log")) total += e.file_size();
    EXPECT_LE(total, 8u << 20);
}

}  // namespace
}  // namespace mirun::room_service
