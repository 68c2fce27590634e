// The room service as a running process, under the traffic of hostile members and clients.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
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
#include "room.hpp"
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
    // `from`: the source address. A member shows itself with a name card unless told to keep
    // silent.
    RawMember(unsigned short port, const std::string& target, const char* from = nullptr, bool announce = true) {
        if (from) {
            ws.next_layer().open(tcp::v4());
            ws.next_layer().bind({asio::ip::make_address(from), 0});
        }
        ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
        ws.handshake("127.0.0.1", target);
        timeval limit{10, 0};  // a read that gets nothing fails rather than hangs
        setsockopt(ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        if (announce) send(R"({"type":"namecard","name":"raw","title":""})");
    }
    void send(const std::string& text) { ws.write(asio::buffer(text)); }
    // The next text, other members' name cards left out.
    Json read() {
        for (;;) {
            Json m = read_any();
            if (m.value("type", "") != "namecard") return m;
        }
    }
    Json read_any() {
        beast::flat_buffer buffer;
        ws.read(buffer);
        return Json::parse(beast::buffers_to_string(buffer.data()));
    }
    // Whether a text or the close comes within `wait`.
    bool hears_anything(std::chrono::milliseconds wait = 500ms) {
        pollfd p{ws.next_layer().native_handle(), POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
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
        auto a = join("5e000001");
        auto b = join("5e000002", "ROOM23");
        RawMember idle(port, "/ws/ROOM22?userId=5e000003&client=x");
        RawMember sender(port, "/ws/ROOM22?userId=5e000004&client=x");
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
        s << "GET /ws/ROOM22?userId=aaaa0001&client=x&vid=ffffffffffffffffffffffffffffffff HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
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
    RawMember evil(port, "/ws/ROOM22?userId=ee110002&client=x");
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
    EXPECT_EQ(back.next_as<msg::RoomJoined>().peers, (std::vector<std::string>{"ee110002"}));
}

TEST_F(ServiceTest, MembersThatDoNotReadCannotGrowTheServiceMemory) {
    start();
    const auto port = port_of(base);
    std::vector<std::unique_ptr<RawMember>> idle;
    for (int i = 0; i < 7; ++i)
        idle.push_back(std::make_unique<RawMember>(port, fmt::format("/ws/ROOM22?userId=1d1e{:04}&client=x", i)));
    RawMember sender(port, "/ws/ROOM22?userId=5e0de101&client=x");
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

// The status line a WebSocket upgrade to `target` gets, from `from`.
std::string upgrade_status(unsigned short port, const std::string& target, const char* from = "127.0.0.1") {
    asio::io_context io;
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string request = "GET " + target +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    asio::write(socket, asio::buffer(request));
    std::string head;
    beast::error_code ec;
    asio::read_until(socket, asio::dynamic_buffer(head), "\r\n", ec);
    return head.substr(0, head.find("\r\n"));
}

std::string target(const std::string& room, const std::string& user, const std::string& vid = {}) {
    return fmt::format("/ws/{}?userId={}&client=x{}", room, user, vid.empty() ? "" : "&vid=" + vid);
}

// An owner's user id stays its install's: not freed by a stream of fresh ids through the room, not
// held against it by someone under it who never showed itself; only whoever showed itself first
// under an id holds it, and the owner is then told why it is refused, until the host kicks the
// squatter: the ban keeps the squatter's install out, not the id's owner.
TEST_F(ServiceTest, AUserIdHoldsAgainstChurnAndSquatters) {
    const std::string owner_vid(32, 'a'), stranger_vid(32, 'b');
    enum class Attack { churn, silent_squatter, squatter_first, squatter_kicked };
    struct Case {
        const char* name;
        Attack attack;
        bool owner_gets_in;
    } cases[] = {
        {"fresh ids past the bound", Attack::churn, true},
        {"a squatter that never shows itself", Attack::silent_squatter, true},
        {"a squatter that showed itself first", Attack::squatter_first, false},
        {"a squatter that showed itself first, banned by the host", Attack::squatter_kicked, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const auto port = port_of(base);
        auto stay = std::make_unique<RawMember>(port, target("ROOM22", "bbbb0002"), "127.0.0.2");
        EXPECT_EQ(stay->read()["type"], "room-joined");
        std::unique_ptr<RawMember> squatter;
        if (c.attack == Attack::churn) {
            {
                RawMember owner(port, target("ROOM22", "aaaa0001", owner_vid));
                EXPECT_EQ(owner.read()["type"], "room-joined");
            }
            size_t admitted = 0, refused = 0;
            for (int i = 0; i < 520; ++i) {
                const std::string from = fmt::format("127.0.1.{}", 1 + i / 40);
                RawMember fresh(port, target("ROOM22", fmt::format("{:08x}", 0x10000000 + i), fmt::format("{:032x}", i)),
                                from.c_str());
                const auto type = fresh.read()["type"];
                (type == "room-joined" ? admitted : refused) += 1;
                beast::error_code ignored;
                fresh.ws.close(websocket::close_code::normal, ignored);
            }
            EXPECT_EQ(admitted, kBoundIdsMax - 2);  // the owner's and the member's are bound too
            EXPECT_EQ(refused, 520 - admitted);
        } else {
            const bool shown = c.attack != Attack::silent_squatter;
            squatter = std::make_unique<RawMember>(port, target("ROOM22", "aaaa0001", stranger_vid), "127.0.0.3", shown);
            if (shown) {
                EXPECT_EQ(squatter->read()["type"], "room-joined");
            }
        }
        if (c.attack == Attack::squatter_kicked) {
            EXPECT_EQ(upgrade_status(port, target("ROOM22", "aaaa0001", owner_vid)), "HTTP/1.1 409 Conflict");
            stay->send(R"({"type":"room-kick","target":"aaaa0001","duration":-1})");
            EXPECT_EQ(squatter->read(), (Json{{"type", "kicked"}, {"until", nullptr}}));
            squatter.reset();
        }
        // The stranger under the owner's id, with its own vid or with none.
        if (c.attack == Attack::churn)
            for (const std::string& vid : {stranger_vid, std::string()})
                EXPECT_EQ(upgrade_status(port, target("ROOM22", "aaaa0001", vid), "127.0.0.3"), "HTTP/1.1 409 Conflict");
        if (!c.owner_gets_in) {
            EXPECT_EQ(upgrade_status(port, target("ROOM22", "aaaa0001", owner_vid)), "HTTP/1.1 409 Conflict");
            service.reset();
            continue;
        }
        RawMember owner(port, target("ROOM22", "aaaa0001", owner_vid));
        Json joined = owner.read();
        EXPECT_EQ(joined["type"], "room-joined");
        EXPECT_EQ(joined["peers"], Json::array({"bbbb0002"}));
        if (squatter) {
            // It heard nothing of the room, and showing itself now gets it nothing either.
            EXPECT_FALSE(squatter->hears_anything());
            squatter->send(R"({"type":"namecard","name":"A"})");
            EXPECT_ANY_THROW(squatter->read_any());  // closed: the id is the owner's now
        }
        Json next;
        do next = stay->read();
        while (next["type"] != "peer-joined" || next["userId"] != "aaaa0001");
        EXPECT_FALSE(next.contains("from"));
        if (c.attack == Attack::squatter_kicked) {
            // The banned install stays out under another id, and the owner's is the owner's again.
            RawMember renamed(port, target("ROOM22", "cccc0003", stranger_vid), "127.0.0.3");
            EXPECT_EQ(renamed.read_any(), (Json{{"type", "kicked"}, {"until", nullptr}}));
            EXPECT_EQ(upgrade_status(port, target("ROOM22", "aaaa0001", stranger_vid), "127.0.0.3"), "HTTP/1.1 409 Conflict");
        }
        service.reset();
    }
}

// Room codes cannot be tried one after another: past a burst an address, and past a larger one the
// whole service, is refused before any room is looked up, so a later hit tells it nothing; one
// that finds a room hears nothing of it until it shows itself.
TEST_F(ServiceTest, TriedCodesRunOutAndAHitTellsNothing) {
    struct Case {
        const char* name;
        int addresses;  // the guessers' own, each trying until refused
    } cases[] = {
        {"one address", 1},
        {"many addresses", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        const auto port = port_of(base);
        RawMember owner(port, target("ZZZZ22", "aaaa0001"));
        EXPECT_EQ(owner.read()["type"], "room-joined");
        size_t tried = 0;
        std::string last;
        for (int a = 0; a < c.addresses; ++a) {
            const std::string from = fmt::format("127.0.2.{}", a + 1);
            for (int i = 0; i < 40; ++i, ++tried) {
                const std::string code = fmt::format("G{}{}{}22", char('A' + a), char('A' + i / 20), char('A' + i % 20));
                last = upgrade_status(port, target(code, "cccc0003"), from.c_str());
                if (!last.starts_with("HTTP/1.1 101")) break;
            }
        }
        EXPECT_EQ(last, "HTTP/1.1 429 Too Many Requests");
        const std::string guesser = c.addresses == 1 ? "127.0.2.1" : "127.0.2.200";
        // The room that exists is refused to the guesser like any other code.
        EXPECT_EQ(upgrade_status(port, target("ZZZZ22", "cccc0003"), guesser.c_str()), "HTTP/1.1 429 Too Many Requests");
        if (c.addresses == 1) {
            // Another address is not held back by this one's guessing; where it hits, it hears nothing.
            RawMember hit(port, target("ZZZZ22", "dddd0004"), "127.0.2.77", false);
            owner.send(R"({"type":"speaking","active":true})");
            EXPECT_FALSE(hit.hears_anything());
        } else {
            EXPECT_LT(tried, 12u * 40u);
        }
        service.reset();
    }
}

// Connections that never show themselves, or members that fall silent, from many local addresses
// at once, do not keep a newcomer out: the first are bounded in number per address and in time,
// the second in time.
TEST_F(ServiceTest, IdleConnectionsFromManyAddressesDoNotShutOutANewcomer) {
    struct Case {
        const char* name;
        bool announce;
    } cases[] = {
        {"never showing themselves", false},
        {"silent after showing themselves", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setenv("MIRUN_ROOM_ANNOUNCE_MS", "1500", 1);
        setenv("MIRUN_ROOM_IDLE_MS", "1500", 1);
        start();
        unsetenv("MIRUN_ROOM_ANNOUNCE_MS");
        unsetenv("MIRUN_ROOM_IDLE_MS");
        const auto port = port_of(base);
        std::vector<std::unique_ptr<RawMember>> held;
        size_t refused = 0;
        for (int a = 0; a < 9; ++a) {
            const std::string from = fmt::format("127.0.3.{}", a + 1);
            for (int i = 0; i < 120; ++i) {
                const std::string code = fmt::format("IDL{}{}2", char('A' + a), char('A' + i / 8));
                try {
                    held.push_back(std::make_unique<RawMember>(port, target(code, fmt::format("{:08x}", a * 1000 + i)),
                                                               from.c_str(), c.announce));
                } catch (const std::exception&) {
                    ++refused;
                }
            }
        }
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::optional<RoomMember> newcomer;
        while (!newcomer && std::chrono::steady_clock::now() < deadline) {
            signal::SignalConfig config{base, "ROOM22", "0e0c0001"};
            if (auto conn = net.connect(config)) {
                EXPECT_TRUE(conn->client.send_namecard(signal::Profile{"n", "", "#7FFFD4", std::nullopt}, std::nullopt, false));
                newcomer.emplace(RoomMember{std::move(*conn)});
            } else {
                std::this_thread::sleep_for(100ms);
            }
        }
        ASSERT_TRUE(newcomer) << held.size() << " held, " << refused << " refused";
        newcomer->next_as<msg::RoomJoined>();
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
            auto m = std::make_unique<RawMember>(port, fmt::format("/ws/{}?userId=b0a{:05}&client=x", code, i), "127.0.0.2");
            if (m->read()["type"] == "room-joined") held.push_back(std::move(m));
        } catch (const std::exception&) {
            ++refused;
        }
    }
    EXPECT_LE(held.size(), kMaxConnectionsPerAddress);
    EXPECT_GT(refused, 0u);
    auto newcomer = join("0e0c0001", "ROOM22");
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
