// The loopback browser shell: pages and commands over HTTP on 127.0.0.1, every path under a random
// per-run token, so only someone who was shown the printed address can reach the bridge.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/threads.hpp"
#include "platform/shell/loopback_guard.hpp"
#include "platform/shell/shell.hpp"

namespace mirun::platform::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
// Nothing in place of a reply: the command is not registered.
using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, std::optional<CommandReply>)>;

constexpr std::string_view kLog = "mirun_platform::shell";
// Page requests carry no body worth reading.
constexpr std::uint64_t kPageBodyLimit = 64u << 10;
// The page opens a handful of connections; more than this are someone else's. When all are taken,
// the idle ones give way once closing them loses nothing; until then newcomers wait in the listen
// queue.
constexpr size_t kMaxConnections = 64;
// Callers past the bound wait here, in the kernel, instead of being refused: a burst of hundreds
// of calls at once is served in turn. The kernel holds it to net.core.somaxconn.
constexpr int kListenBacklog = 4096;
// From this many open connections on, answers close theirs, so a crowd of callers hands its places
// on instead of keeping them idle between calls while others wait.
constexpr size_t kKeepAliveConnections = kMaxConnections * 3 / 4;
// Announced with each kept connection; clients that heed it (fetch's pool does) stop reusing the
// connection before this has passed, so closing it afterwards cannot cross their next call.
constexpr auto kKeepAliveTimeout = std::chrono::seconds(5);
// A client sends its request once it sees the connection up, though a busy one (fetch starting
// hundreds of calls at once) takes a good part of a second to; one silent this long since
// connecting (or since its last bytes) is idle. Closing one earlier loses its call: fetch retries
// none. Longer, and a crowd of idle connections shuts newcomers out for as long.
constexpr auto kSilentBeforeClose = std::chrono::milliseconds(1000);
// A header still incomplete after this is dribbled by someone holding a place, not sent by a page.
constexpr auto kHeaderTime = std::chrono::seconds(2);
// Waiting for a place, how often to look again for a connection that has since become closable.
constexpr auto kRoomRecheck = std::chrono::milliseconds(50);
// Bodies above this go to their own lane, so parsing one never holds up the small calls the page
// polls with, and only one such body is parsed at a time.
constexpr size_t kLargeBodyBytes = 1u << 20;
constexpr size_t kCommandThreads = 3;
constexpr auto kRequestDeadline = std::chrono::seconds(60);
// After refusing a request unread, what the client still sends is read and dropped for this long
// before closing, so the refusal is not lost to a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
// Pause before accepting again after a failed accept, when nothing could be freed.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);

// The descriptor number from which a connection would leave too few for the rest of the program:
// the real-time stack and its libraries abort when a pipe or socket cannot be made, and starting
// up or joining a room takes dozens at once, so a crowd of connections must never take the last.
int descriptor_line() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur > (1u << 30))
        return 1 << 30;
    auto limit = static_cast<int>(lim.rlim_cur);
    return limit - std::clamp(limit / 4, 32, 256);
}

// Descriptors are handed out lowest first, so the lowest free one tells how many are taken.
bool past_descriptor_line(int any_open_descriptor, int line) {
    int probe = ::fcntl(any_open_descriptor, F_DUPFD_CLOEXEC, 0);
    if (probe < 0) return true;
    ::close(probe);
    return probe >= line;
}

// "%20" and friends decoded; nothing when the escape is malformed.
std::optional<std::string> percent_decode(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '%') {
            out += in[i];
            continue;
        }
        if (i + 2 >= in.size()) return std::nullopt;
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        int hi = nibble(in[i + 1]), lo = nibble(in[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// Worker threads that run command bodies, off the thread that serves the connections.
class CommandLane {
public:
    static std::shared_ptr<CommandLane> start(const char* name, size_t threads) {
        auto lane = std::make_shared<CommandLane>();
        for (size_t i = 0; i < threads; ++i) {
            // The threads share the lane: one still running a body at close finishes on a live lane.
            auto t = base::spawn_thread(name, [lane] {
                lane->io.run();
                std::lock_guard lock(lane->mutex);
                --lane->live;
                lane->ended.notify_all();
            });
            if (!t) {
                base::log::error(kLog, "command thread {} did not start e={}", name, t.error());
                continue;
            }
            std::lock_guard lock(lane->mutex);
            ++lane->live;
            lane->threads.push_back(std::move(*t));
        }
        return lane;
    }
    bool running() {
        std::lock_guard lock(mutex);
        return live > 0;
    }
    // Joins the threads when their bodies end soon; a body that runs on is left to finish alone.
    void stop() {
        work.reset();
        io.stop();
        std::unique_lock lock(mutex);
        bool idle = ended.wait_for(lock, std::chrono::seconds(2), [this] { return live == 0; });
        lock.unlock();
        for (auto& t : threads) idle ? t.join() : t.detach();
    }
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};

private:
    std::mutex mutex;
    std::condition_variable ended;
    size_t live = 0;
    std::vector<base::Thread> threads;
};

// The kernel's tcp_info as far as the count of bytes received, which the C library's copy lacks.
struct TcpCounts {
    ::tcp_info info;
    std::uint64_t pacing_rate, max_pacing_rate, bytes_acked, bytes_received;
};

std::optional<TcpCounts> tcp_counts(int fd) {
    TcpCounts c{};
    socklen_t size = sizeof c;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &c, &size) != 0 || size < sizeof c) return std::nullopt;
    return c;
}

struct Connection {
    explicit Connection(tcp::socket s) : stream(std::move(s)) {}
    beast::tcp_stream stream;
    beast::flat_buffer buffer;
    // Between requests, or still receiving a request's header.
    bool idle = true;
    // Has answered with the connection kept, so its client may reuse it up to kKeepAliveTimeout.
    bool kept = false;
    // What the kernel had received on it when it last became idle.
    std::uint64_t heard = 0;
    std::chrono::steady_clock::time_point idle_since = std::chrono::steady_clock::now();
};

// Where a request goes once its header has passed the checks.
struct Route {
    std::optional<Response> refusal;
    std::optional<std::string> command;  // a command call, else a page
    std::string page;
};

class BrowserShell final : public Shell {
public:
    explicit BrowserShell(ShellConfig config) : config_(std::move(config)) {}
    ~BrowserShell() override {
        for (auto& lane : {small_lane_, large_lane_})
            if (lane) lane->stop();
    }

    std::expected<void, std::string> run() override {
        token_ = random_page_token();
        if (token_.empty()) return std::unexpected("no random source for the page token");
        small_lane_ = CommandLane::start("shell-command", kCommandThreads);
        large_lane_ = CommandLane::start("shell-command", 1);
        if (!small_lane_->running() || !large_lane_->running())
            return std::unexpected("browser shell: the command threads did not start");
        boost::system::error_code ec;
        tcp::acceptor acceptor(*io_);
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(kListenBacklog, ec);
        if (ec) return std::unexpected("browser shell listen: " + ec.message());
        port_ = acceptor.local_endpoint().port();
        allowed_hosts_ = loopback_hosts(port_);
        allowed_origins_ = {"http://" + allowed_hosts_[0], "http://" + allowed_hosts_[1]};

        asio::signal_set signals(*io_, SIGINT, SIGTERM);
        signals.async_wait([this](boost::system::error_code e, int) {
            if (!e) close_now();
        });
        asio::co_spawn(*io_, accept_loop(acceptor), asio::detached);

        address_ = fmt::format("http://127.0.0.1:{}/{}/{}", port_, token_, config_.window.start_page);
        if (config_.setup) config_.setup(*this);
        std::printf("Mirun UI: %s\n", address_.c_str());
        std::fflush(stdout);
        base::log::info(kLog, "browser shell on 127.0.0.1:{}", port_);
        io_->run();
        return {};
    }

    std::expected<std::uint64_t, std::string> native_handle() override {
        return std::unexpected("the browser shell has no native window");
    }

    void request_close() override {
        asio::post(*io_, [this] { close_now(); });
    }

    std::string page_address() const override { return address_; }

private:
    void close_now() {
        if (closed_.exchange(true)) return;
        if (config_.on_close) config_.on_close();
        io_->stop();
    }

    // Whether closing the connection now can cost no call: it is between requests, nothing of a
    // request has come in since (neither waiting unread nor taken by a read whose handler has yet
    // to run), its client has been silent for a while and no longer counts on it.
    static bool closable(Connection& c, std::chrono::steady_clock::time_point now) {
        if (!c.idle) return false;
        if (c.buffer.size() > 0) return now - c.idle_since >= kHeaderTime;
        int fd = c.stream.socket().native_handle();
        int unread = 0;
        if (::ioctl(fd, FIONREAD, &unread) != 0 || unread > 0) return false;
        auto counts = tcp_counts(fd);
        if (!counts || counts->bytes_received != c.heard) return false;
        // Silent since the handshake for a new connection, which may lie well before the accept.
        if (std::chrono::milliseconds(counts->info.tcpi_last_data_recv) < kSilentBeforeClose) return false;
        return !c.kept || now - c.idle_since >= kKeepAliveTimeout;
    }

    // Closes every connection that can be closed losing nothing; false when there is none. All at
    // once, so a crowd waiting in the listen queue costs one pass over the table per batch of
    // places, not one per newcomer.
    bool evict_idle() {
        auto now = std::chrono::steady_clock::now();
        bool any = false;
        for (auto it = connections_.begin(); it != connections_.end();) {
            if (!closable(**it, now)) {
                ++it;
                continue;
            }
            boost::system::error_code ignored;
            (*it)->stream.socket().close(ignored);
            it = connections_.erase(it);
            any = true;
        }
        return any;
    }

    asio::awaitable<void> pause(std::chrono::milliseconds d) {
        asio::steady_timer timer(*io_, d);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Until a connection ends, or a while has passed in which one may have become closable.
    asio::awaitable<void> wait_for_room() {
        room_.expires_after(kRoomRecheck);
        co_await room_.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        bool failing = false;
        const int line = descriptor_line();
        for (;;) {
            while ((connections_.size() >= kMaxConnections || past_descriptor_line(acceptor.native_handle(), line)) &&
                   !evict_idle())
                co_await wait_for_room();
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                if (ec == asio::error::connection_aborted) continue;
                if (!failing) base::log::warn(kLog, "browser shell accept failed e={}", ec.message());
                failing = true;
                // Out of descriptors: the idle connection gives way; otherwise wait rather than spin.
                bool out_of_fds = ec.value() == EMFILE || ec.value() == ENFILE;
                if (out_of_fds) {
                    if (!evict_idle()) co_await wait_for_room();
                } else {
                    co_await pause(kAcceptBackoff);
                }
                continue;
            }
            failing = false;
            auto conn = std::make_shared<Connection>(std::move(socket));
            connections_.push_back(conn);
            asio::co_spawn(*io_, session(conn), asio::detached);
        }
    }

    static void finish(Response& res, unsigned version, bool keep_alive, bool head_only) {
        res.version(version);
        res.keep_alive(keep_alive);
        if (keep_alive) res.set("Keep-Alive", fmt::format("timeout={}", kKeepAliveTimeout.count()));
        res.set(http::field::cache_control, "no-store");
        res.set("Referrer-Policy", "no-referrer");
        res.set("X-Content-Type-Options", "nosniff");
        res.prepare_payload();
        if (head_only) res.body().clear();
    }

    // Answers a request whose body was not read, then drops what the client still sends for a
    // short while before closing.
    asio::awaitable<void> refuse(beast::tcp_stream& stream, Response res, unsigned version) {
        finish(res, version, false, false);
        stream.expires_after(kRequestDeadline);
        auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return;
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream.expires_after(kLingerTime);
        std::vector<char> scratch(64u << 10);
        for (;;) {
            auto [rec, rn] = co_await stream.async_read_some(asio::buffer(scratch), asio::as_tuple(asio::use_awaitable));
            if (rec) break;
        }
    }

    asio::awaitable<void> session(std::shared_ptr<Connection> conn) {
        auto& stream = conn->stream;
        auto& buffer = conn->buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            // Bodies are limited once the header says where the request goes.
            parser.body_limit(boost::none);
            conn->idle = true;
            conn->idle_since = std::chrono::steady_clock::now();
            if (conn->kept) {
                auto counts = tcp_counts(stream.socket().native_handle());
                conn->heard = counts ? counts->bytes_received : ~std::uint64_t{0};
            }
            stream.expires_after(kRequestDeadline);
            auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            conn->idle = false;
            if (ec) break;
            const auto& head = parser.get();
            unsigned version = head.version();
            Route route = route_of(head);
            std::uint64_t limit = route.command ? command_body_limit(config_, *route.command) : kPageBodyLimit;
            if (!route.refusal)
                if (auto length = parser.content_length(); length && *length > limit) route.refusal = too_large();
            if (route.refusal) {
                co_await refuse(stream, std::move(*route.refusal), version);
                break;
            }
            parser.body_limit(limit);
            auto [bec, bn] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (bec == http::error::body_limit) {
                co_await refuse(stream, too_large(), version);
                break;
            }
            if (bec) break;
            Request req = parser.release();
            Response res;
            if (route.command)
                res = co_await invoke(std::move(*route.command), std::move(req.body()));
            else
                res = page(route.page);
            finish(res, version, req.keep_alive() && connections_.size() < kKeepAliveConnections,
                   req.method() == http::verb::head);
            stream.expires_after(kRequestDeadline);
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) break;
            conn->kept = true;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        connections_.remove(conn);
        room_.cancel();
    }

    static Response text(http::status status, std::string body, std::string mime = "text/plain; charset=utf-8") {
        Response res{status, 11};
        res.set(http::field::content_type, mime);
        res.body() = std::move(body);
        return res;
    }
    static Response json_string(http::status status, std::string_view message) {
        return text(status, nlohmann::json(message).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                    "application/json");
    }
    static Response too_large() { return json_string(http::status::payload_too_large, "request body too large"); }

    bool one_of(std::string_view value, const std::vector<std::string>& allowed) const {
        for (const auto& a : allowed)
            if (value == a) return true;
        return false;
    }

    // Everything about a request that its header decides, before any of its body is read.
    Route route_of(const Request& req) const {
        auto refused = [](Response res) { return Route{std::move(res), std::nullopt, {}}; };
        // A page of another site could reach 127.0.0.1 through a rebinding name, or post from its
        // own origin; both are refused before the token is even looked at.
        if (!one_of(std::string_view(req[http::field::host]), allowed_hosts_))
            return refused(text(http::status::forbidden, "forbidden"));
        if (auto origin = req.find(http::field::origin); origin != req.end() &&
                                                        !one_of(std::string_view(origin->value()), allowed_origins_))
            return refused(text(http::status::forbidden, "forbidden"));

        std::string_view target = req.target();
        if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
        const auto under = under_token(target, token_);
        if (!under) return refused(text(http::status::forbidden, "forbidden"));
        std::string_view rest = *under;

        constexpr std::string_view kInvoke = "invoke/";
        if (rest.starts_with(kInvoke)) {
            if (req.method() != http::verb::post) {
                auto res = text(http::status::method_not_allowed, "method not allowed");
                res.set(http::field::allow, "POST");
                return refused(std::move(res));
            }
            auto name = percent_decode(rest.substr(kInvoke.size()));
            if (!name) return refused(json_string(http::status::bad_request, "malformed command name"));
            return Route{std::nullopt, std::move(*name), {}};
        }

        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = text(http::status::method_not_allowed, "method not allowed");
            res.set(http::field::allow, "GET, HEAD");
            return refused(std::move(res));
        }
        auto path = percent_decode(rest);
        if (!path) return refused(text(http::status::not_found, "not found"));
        return Route{std::nullopt, std::nullopt, std::move(*path)};
    }

    Response page(const std::string& path) const {
        auto body = config_.pages ? config_.pages(path) : std::nullopt;
        if (!body) return text(http::status::not_found, "not found");
        return text(http::status::ok, std::move(body->bytes), std::move(body->mime));
    }

    asio::awaitable<Response> invoke(std::string name, std::string body) {
        auto channel = std::make_shared<ReplyChannel>(*io_, 1);
        auto responded = std::make_shared<std::atomic<bool>>(false);
        auto deliver = [io = io_, channel, responded](std::optional<CommandReply> reply) {
            if (responded->exchange(true)) return;
            asio::post(*io, [channel, reply = std::move(reply)]() mutable {
                channel->try_send(boost::system::error_code{}, std::move(reply));
            });
        };
        auto& lane = body.size() > kLargeBodyBytes ? *large_lane_ : *small_lane_;
        asio::post(lane.io, [commands = config_.commands, name, body = std::move(body), deliver]() mutable {
            Responder responder = [deliver](CommandReply reply) { deliver(std::move(reply)); };
            if (!commands || !commands(name, body, responder)) deliver(std::nullopt);
        });
        auto [ec, reply] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return json_string(http::status::internal_server_error, "command did not answer");
        if (!reply) co_return json_string(http::status::not_found, fmt::format("command {} not found", base::echo_prefix(name)));
        if (reply->ok) co_return text(http::status::ok, std::move(reply->text), "application/json");
        co_return json_string(http::status::bad_request, reply->text);
    }

    ShellConfig config_;
    // Shared with replies that may arrive from a command thread after the shell is gone.
    std::shared_ptr<asio::io_context> io_ = std::make_shared<asio::io_context>();
    std::shared_ptr<CommandLane> small_lane_, large_lane_;
    std::list<std::shared_ptr<Connection>> connections_;  // touched on the serving thread only
    asio::steady_timer room_{*io_};                       // the accept loop's wait for a free place
    std::string token_;
    std::string address_;
    std::uint16_t port_ = 0;
    std::vector<std::string> allowed_hosts_, allowed_origins_;
    std::atomic<bool> closed_{false};
};

}  // namespace

std::unique_ptr<Shell> make_browser_shell(ShellConfig config) {
    return std::make_unique<BrowserShell>(std::move(config));
}

}  // namespace mirun::platform::shell
