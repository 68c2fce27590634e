// The preview WebSocket server: one accept thread, one sending thread per page. Every exchange on a
// page's socket runs against one deadline (the whole handshake, then each frame), so a connection
// that trickles its handshake or stops reading loses its slot instead of holding it; between frames
// the thread looks for the page hanging up, so a slot is freed even while nothing is sent. A
// handshake naming a foreign Origin or Host, or a path not under the page's token, is refused, as
// the bridge refuses them: any web page in a local browser, or any local process scanning the
// ports, could otherwise watch the canvas.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/output/preview.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/shell/loopback_guard.hpp"

namespace mirun::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "mirun_app::preview";
// How long a page's thread waits for a frame before looking at its socket again.
constexpr std::chrono::milliseconds kIdleCheck{250};
// An accept that failed (no descriptor or memory left) fails again at once while the cause
// lasts; pausing keeps the thread from spinning on it and delays a page by a moment at most.
constexpr std::chrono::milliseconds kAcceptErrorPause{100};

// A blocking stream whose reads and writes all end at one deadline, however the peer paces them
// (a per-call socket timeout restarts with every byte).
class DeadlineSocket {
public:
    using executor_type = tcp::socket::executor_type;

    explicit DeadlineSocket(tcp::socket socket) : socket_(std::move(socket)) {
        beast::error_code ec;
        socket_.non_blocking(true, ec);
    }
    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& socket() { return socket_; }
    void expires_after(std::chrono::milliseconds d) { deadline_ = Clock::now() + d; }

    template <class Buffers>
    size_t read_some(const Buffers& b, beast::error_code& ec) {
        return until_deadline(POLLIN, ec, [&] { return socket_.read_some(b, ec); });
    }
    template <class Buffers>
    size_t write_some(const Buffers& b, beast::error_code& ec) {
        return until_deadline(POLLOUT, ec, [&] { return socket_.write_some(b, ec); });
    }
    // The throwing forms the stream concepts ask for; this file calls only the ones above.
    template <class Buffers>
    size_t read_some(const Buffers& b) {
        return or_throw([&](beast::error_code& ec) { return read_some(b, ec); });
    }
    template <class Buffers>
    size_t write_some(const Buffers& b) {
        return or_throw([&](beast::error_code& ec) { return write_some(b, ec); });
    }

    // Whether the page hung up. What it sent is read and dropped: the page never needs an answer.
    bool peer_gone() {
        pollfd p{socket_.native_handle(), POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 0) <= 0) return false;
        if (p.revents & (POLLERR | POLLHUP | POLLRDHUP)) return true;
        char sink[4096];
        for (int i = 0; i < 16; ++i) {  // bounded, so a flood cannot keep the thread here
            ssize_t n = ::recv(socket_.native_handle(), sink, sizeof sink, MSG_DONTWAIT);
            if (n == 0) return true;
            if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
        }
        return false;
    }

private:
    template <class Op>
    static size_t or_throw(Op op) {
        beast::error_code ec;
        size_t n = op(ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Op>
    size_t until_deadline(short events, beast::error_code& ec, Op op) {
        for (;;) {
            size_t n = op();
            if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
            if (left <= 0) {
                ec = beast::error::timeout;
                return 0;
            }
            pollfd p{socket_.native_handle(), events, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
    }

    tcp::socket socket_;
    Clock::time_point deadline_ = Clock::now();
};

struct ServerShared {
    std::shared_ptr<PreviewHub> hub;
    PreviewServerOptions options;
    std::vector<std::string> hosts;  // the Host values of our own pages
    std::atomic<size_t> connections{0};  // handshaking or sending
};

std::expected<void, std::string> accept_page(websocket::stream<DeadlineSocket>& ws, const ServerShared& shared) {
    auto& stream = ws.next_layer();
    stream.expires_after(std::chrono::milliseconds(shared.options.handshake_timeout_ms));
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    beast::error_code ec;
    http::read(stream, buffer, req, ec);
    if (ec) return std::unexpected(ec.message());
    if (!websocket::is_upgrade(req)) return std::unexpected("not a WebSocket upgrade");
    auto refuse = [&](std::string why) -> std::expected<void, std::string> {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.body() = "forbidden";
        res.prepare_payload();
        http::write(stream, res, ec);
        return std::unexpected(std::move(why));
    };
    const std::string_view host = req[http::field::host];
    if (std::find(shared.hosts.begin(), shared.hosts.end(), host) == shared.hosts.end())
        return refuse("host refused: " + std::string(host));
    if (auto origin = req.find(http::field::origin);
        origin != req.end() && !shared.hub->origin_allowed(std::string_view(origin->value())))
        return refuse("origin refused: " + std::string(origin->value()));
    if (!platform::shell::under_token(req.target(), shared.hub->page_token())) return refuse("no page token");
    ws.accept(req, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

void run_preview_client(std::shared_ptr<ServerShared> shared, tcp::socket socket) {
    struct Slot {
        std::atomic<size_t>& n;
        ~Slot() { --n; }
    } slot{shared->connections};
    websocket::stream<DeadlineSocket> ws(std::move(socket));
    if (auto accepted = accept_page(ws, *shared); !accepted) {
        base::log::warn(kTarget, "preview ws handshake failed: {}", accepted.error());
        return;
    }
    auto queue = std::make_shared<PreviewQueue>();
    shared->hub->add(queue);
    base::log::info(kTarget, "preview client connected");
    ws.binary(true);
    // A frame goes as one WebSocket frame: split into the default 4 KiB pieces, a 1280 x 720
    // picture became about 900 frames, and a browser handles each one separately.
    ws.auto_fragment(false);
    auto& stream = ws.next_layer();
    for (;;) {
        auto next = queue->take_for(kIdleCheck);
        if (next.sender_gone || stream.peer_gone()) break;
        if (!next.frame) continue;
        std::vector<uint8_t> message(*next.frame);
        beast::error_code ec;
        stream.expires_after(std::chrono::milliseconds(shared->options.send_timeout_ms));
        ws.write(asio::buffer(message), ec);
        if (ec) break;
    }
    base::log::info(kTarget, "preview client disconnected");
    queue->close_receiver();
    beast::error_code ignored;
    stream.socket().close(ignored);
}

void run_preview_server(std::shared_ptr<ServerShared> shared, std::shared_ptr<asio::io_context> io,
                        std::shared_ptr<tcp::acceptor> acceptor) {
    bool failing = false;
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(*io);
        acceptor->accept(socket, ec);
        if (ec) {
            if (!failing) base::log::warn(kTarget, "preview ws accept failed: {}", ec.message());
            base::log::debug(kTarget, "preview ws accept retry: {}", ec.message());
            failing = true;
            std::this_thread::sleep_for(kAcceptErrorPause);
            continue;
        }
        failing = false;
        socket.set_option(tcp::no_delay(true), ec);
        if (shared->connections.load() >= shared->options.max_clients) {
            base::log::warn(kTarget, "preview ws handshake failed: too many clients");
            socket.close(ec);
            continue;
        }
        ++shared->connections;
        auto started = base::spawn_thread("preview-client", [shared, s = std::make_shared<tcp::socket>(std::move(socket))]() mutable {
            run_preview_client(shared, std::move(*s));
        });
        if (!started) --shared->connections;
    }
}

}  // namespace

std::expected<std::pair<uint16_t, std::shared_ptr<PreviewHub>>, std::string> start_preview_server(
    PreviewServerOptions options) {
    auto io = std::make_shared<asio::io_context>();
    auto acceptor = std::make_shared<tcp::acceptor>(*io);
    beast::error_code ec;
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor->open(ep.protocol(), ec);
    if (!ec) acceptor->bind(ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    auto local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(ec.message());
    auto token = platform::shell::random_page_token();
    if (token.empty()) return std::unexpected("no random source for the page token");
    auto shared = std::make_shared<ServerShared>();
    shared->hub = std::make_shared<PreviewHub>(std::move(token));
    shared->options = options;
    shared->hosts = platform::shell::loopback_hosts(local.port());
    auto hub = shared->hub;
    auto thread = base::spawn_thread("preview-accept", [shared, io, acceptor] { run_preview_server(shared, io, acceptor); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return std::pair{local.port(), hub};
}

}  // namespace mirun::app
