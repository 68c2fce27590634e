/*
 * Drives a browser shell over real loopback sockets and checks its statuses, bodies and shutdown.
 * For each test the fixture builds a shell with stub commands, runs its loop on a second thread,
 * and waits until the setup callback hands over the page address, from which the port and path
 * prefix are cut. The tests then send hand-written HTTP/1.1 requests through three small clients:
 * one reads to the end of the stream, one stops after the answer's head, one reuses its
 * connection. Teardown asks the shell to close before joining the loop's thread, since the join
 * waits for that loop to return.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/shell/shell.hpp"

namespace mirun::platform::shell {
namespace {

// A status of 0 means no answer arrived, so a failed connection shows up as a mismatch in the
// test's expectation.
struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One request on its own connection, read to the end.
HttpAnswer http(uint16_t port, const std::string& method, const std::string& path, const std::string& body) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    // Connection: close matters here: the read loop below ends only when the peer closes or the
    // read fails.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string raw;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    HttpAnswer a;
    // In "HTTP/1.1 200 OK" the status code starts at offset 9 and is three digits long; shorter
    // replies leave the status at 0.
    if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
    if (auto end = raw.find("\r\n\r\n"); end != std::string::npos) a.body = raw.substr(end + 4);
    return a;
}

// Sends only a request's head and reads what comes back within a few seconds.
HttpAnswer head_only(uint16_t port, const std::string& head) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The timeout turns a server that keeps waiting for the unsent body into status 0 after five
    // seconds instead of a hung test.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    HttpAnswer a;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        std::string raw;
        char buf[4096];
        // Stops at the blank line that ends the head; the body member stays empty.
        while (raw.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            raw.append(buf, static_cast<size_t>(n));
        }
        if (raw.size() > 12) a.status = std::stoi(raw.substr(9, 3));
    }
    ::close(fd);
    return a;
}

// A client that keeps its connection between calls, as a fetch pool does, and opens a fresh one
// when an answer says close; each call answers the status, 0 when the call was lost.
struct KeptConnection {
    uint16_t port;
    // -1 means no open connection, so the next call opens one.
    int fd = -1;
    explicit KeptConnection(uint16_t p) : port(p) {}
    ~KeptConnection() {
        if (fd >= 0) ::close(fd);
    }
    bool open() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval wait{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    int call(const std::string& path, const std::string& body) {
        if (fd < 0 && !open()) return 0;
        std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        // MSG_NOSIGNAL makes writing to a connection the peer has closed return an error instead
        // of raising SIGPIPE, which would end the whole test process. A short write counts as a
        // lost call.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return 0;
        std::string raw;
        char buf[4096];
        size_t end;
        auto more = [&] {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n > 0) raw.append(buf, static_cast<size_t>(n));
            return n > 0;
        };
        while ((end = raw.find("\r\n\r\n")) == std::string::npos)
            if (!more()) return 0;
        size_t length = 0;
        // The header name with its colon and space is 16 characters, and stoul stops at the
        // carriage return after the digits. The match is case-sensitive; without a match the body
        // is taken as empty.
        if (auto at = raw.find("Content-Length: "); at != std::string::npos) length = std::stoul(raw.substr(at + 16));
        // A kept connection gives no end of stream to wait for, so the body is counted instead.
        // With the blank line at offset 80 and a length of 3, reading goes on until 87 bytes are
        // in.
        while (raw.size() < end + 4 + length)
            if (!more()) return 0;
        // Only the head is searched, so a body containing the same text cannot drop the
        // connection.
        if (raw.substr(0, end).find("Connection: close") != std::string::npos) {
            ::close(fd);
            fd = -1;
        }
        return std::stoi(raw.substr(9, 3));
    }
};

class BrowserShellTest : public ::testing::Test {
protected:
    // 40 * 1048576 = 41943040 bytes.
    static constexpr std::size_t kPictureLimit = 40u << 20;
    void SetUp() override {
        ShellConfig config;
        config.pages = [](std::string_view path) -> std::optional<PageBody> {
            if (path == "index.html") return PageBody{"<p>hi</p>", "text/html; charset=utf-8"};
            return std::nullopt;
        };
        // Returning true claims the command, even if its reply comes later; false leads to the 404
        // that the first test expects.
        config.commands = [this](std::string_view name, std::string_view args, Responder respond) {
            // The thread outlives this call, so it takes its own string copy of args rather than
            // the view.
            if (name == "later") {
                // Answers from another thread after the handler has returned.
                std::thread([respond, args = std::string(args)] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    respond(CommandReply::result(args));
                }).detach();
                return true;
            }
            if (name == "picture") {
                // Replies with the size alone, which proves the whole body arrived without echoing
                // megabytes back.
                respond(CommandReply::result(std::to_string(args.size())));
                return true;
            }
            if (name == "hold") {
                // Takes its time on the calling thread, as parsing a large body does.
                std::this_thread::sleep_for(std::chrono::milliseconds(1500));
                respond(CommandReply::result("\"held\""));
                return true;
            }
            if (name == "refuse") {
                respond(CommandReply::error("画像がありません"));
                return true;
            }
            if (name == "twice") {
                respond(CommandReply::result("1"));
                respond(CommandReply::result("2"));
                return true;
            }
            return false;
        };
        config.body_limit = [](std::string_view name) { return name == "picture" ? kPictureLimit : kMaxCommandBodyBytes; };
        // Carries the address from the setup callback to this thread, so no test sends a request
        // before the port is known.
        std::promise<std::string> address;
        auto ready = address.get_future();
        config.setup = [&address](Shell& s) { address.set_value(s.page_address()); };
        config.on_close = [this] { closed_ = true; };
        shell_ = make_browser_shell(std::move(config));
        runner_ = std::thread([this] { ran_ = shell_->run().has_value(); });
        ASSERT_EQ(ready.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::string url = ready.get();  // http://127.0.0.1:PORT/TOKEN/index.html
        auto after_host = url.find(':', 7);
        auto slash = url.find('/', after_host);
        port_ = static_cast<uint16_t>(std::stoi(url.substr(after_host + 1, slash - after_host - 1)));
        base_ = url.substr(slash, url.rfind('/') - slash);
    }
    void TearDown() override {
        // May be the second close request, as the last test already makes one; that test has also
        // joined the thread, hence the joinable check.
        if (shell_) shell_->request_close();
        if (runner_.joinable()) runner_.join();
    }
    std::unique_ptr<Shell> shell_;
    std::thread runner_;
    // Atomic because the loop's thread writes ran_ while the test's thread reads it.
    std::atomic<bool> closed_{false}, ran_{false};
    uint16_t port_ = 0;
    std::string base_;
};

TEST_F(BrowserShellTest, AnswersCommandsLaterOnesTooAndEachOnce) {
    auto slow = std::async(std::launch::async, [&] { return http(port_, "POST", base_ + "/invoke/later", R"({"a":1})"); });
    auto fast = http(port_, "POST", base_ + "/invoke/refuse", "{}");
    EXPECT_EQ(fast.status, 400);
    EXPECT_EQ(fast.body, "\"画像がありません\"");
    auto s = slow.get();
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, R"({"a":1})");
    auto t = http(port_, "POST", base_ + "/invoke/twice", "");
    EXPECT_EQ(t.status, 200);
    EXPECT_EQ(t.body, "1");
    // The %20 is decoded to a space that stays part of the name, so "later " does not match
    // "later" and the message shows two spaces.
    auto unknown = http(port_, "POST", base_ + "/invoke/later%20", "{}");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, "\"command later  not found\"");
    EXPECT_EQ(http(port_, "GET", base_ + "/index.html", "").body, "<p>hi</p>");
}

// Far more callers at once than the shell holds connections, some calling once on a connection of
// their own, some several times over a kept one: those past the bound wait their turn, none is lost.
TEST_F(BrowserShellTest, CallersPastTheConnectionBoundAreAllAnswered) {
    // 250 callers make one call and 250 make three, 1000 calls in total.
    constexpr int kCallers = 500, kCallsEach = 3;
    std::atomic<int> answered{0}, expected{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back([&, i] {
            if (i % 2 == 0) {
                // Counted before the call, so a lost one leaves answered behind expected.
                ++expected;
                if (http(port_, "POST", base_ + "/invoke/later", fmt::format("{}", i)).status == 200) ++answered;
                return;
            }
            KeptConnection c(port_);
            for (int k = 0; k < kCallsEach; ++k) {
                ++expected;
                if (c.call(base_ + "/invoke/later", fmt::format("{}", i)) == 200) ++answered;
            }
        });
    for (auto& t : callers) t.join();
    EXPECT_EQ(answered.load(), expected.load());
}

TEST_F(BrowserShellTest, ACommandThatTakesItsTimeHoldsUpNoOther) {
    auto slow = std::async(std::launch::async, [&] { return http(port_, "POST", base_ + "/invoke/hold", "{}"); });
    // Gives the slow request time to reach its handler, which then still has about 1300 ms to
    // sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(http(port_, "POST", base_ + "/invoke/refuse", "{}").status, 400);
    EXPECT_EQ(http(port_, "GET", base_ + "/index.html", "").status, 200);
    // A zero wait only polls: the slow call must still be pending, which shows that both answers
    // above came during it.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(slow.get().body, "\"held\"");
}

TEST_F(BrowserShellTest, BodiesPastTheLimitAndRefusedCallsAreAnsweredUnread) {
    // The framing brings its own line ending; the last CRLF here is the blank line that closes the
    // head.
    auto head = [&](const std::string& path, const std::string& framing) {
        return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + framing + "\r\n";
    };
    const std::string over = "Content-Length: " + std::to_string(kMaxCommandBodyBytes + 1) + "\r\n";
    const std::string over_picture = "Content-Length: " + std::to_string(kPictureLimit + 1) + "\r\n";
    // The 403 and 405 cases also announce an oversized body, so they pin that the path and method
    // refusals win over 413.
    struct Case {
        std::string head;
        int status;
    } cases[] = {
        {head(base_ + "/invoke/later", over), 413},
        // One chunk announced larger than the limit.
        {head(base_ + "/invoke/later", "Transfer-Encoding: chunked\r\n") + fmt::format("{:x}\r\n", kMaxCommandBodyBytes + 1),
         413},
        {head("/" + std::string(48, '0') + "/invoke/later", over), 403},
        {head(base_ + "/index.html", over), 405},
        // A command with a limit of its own is held to that one.
        {head(base_ + "/invoke/picture", over_picture), 413},
    };
    for (const auto& c : cases) EXPECT_EQ(head_only(port_, c.head).status, c.status) << c.head;
    // Exactly at the limit is read and dispatched.
    std::string body = "\"" + std::string(kMaxCommandBodyBytes - 2, 'x') + "\"";
    // The two quotes count towards the limit, hence the minus 2. The command echoes its arguments,
    // so equal sizes mean nothing was cut off.
    auto at_limit = http(port_, "POST", base_ + "/invoke/later", body);
    EXPECT_EQ(at_limit.status, 200);
    EXPECT_EQ(at_limit.body.size(), body.size());
    // Past the ordinary limit, within the command's own.
    std::string large = "\"" + std::string(kPictureLimit - 2, 'x') + "\"";
    auto picture = http(port_, "POST", base_ + "/invoke/picture", large);
    EXPECT_EQ(picture.status, 200);
    EXPECT_EQ(picture.body, std::to_string(large.size()));
}

TEST_F(BrowserShellTest, CloseRunsTheHandlerAndEndsTheLoop) {
    shell_->request_close();
    // Joining first means run() has returned, so both flags are final when they are read.
    runner_.join();
    EXPECT_TRUE(closed_);
    EXPECT_TRUE(ran_);
}

}  // namespace
}  // namespace mirun::platform::shell
