// The preview WebSocket server: one accept thread, one sending thread per page. Handshakes run on
// the page's own thread under a time limit, so a connection that never speaks neither delays other
// pages nor keeps its slot; a handshake naming a foreign Origin is refused, because any web page
// in a local browser could otherwise watch the canvas.
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "app/output/preview.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr std::string_view kTarget = "mirun_app::preview";

void set_socket_timeouts(tcp::socket& s, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(s.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(s.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

struct ServerShared {
    std::shared_ptr<PreviewHub> hub;
    PreviewServerOptions options;
    std::atomic<size_t> connections{0};  // handshaking or sending
};

void run_preview_client(std::shared_ptr<ServerShared> shared, tcp::socket socket) {
    struct Slot {
        std::atomic<size_t>& n;
        ~Slot() { --n; }
    } slot{shared->connections};
    websocket::stream<tcp::socket> ws(std::move(socket));
    try {
        set_socket_timeouts(ws.next_layer(), shared->options.handshake_timeout_ms);
        beast::flat_buffer buffer;
        http::request<http::string_body> req;
        http::read(ws.next_layer(), buffer, req);
        if (!websocket::is_upgrade(req)) throw std::runtime_error("not a WebSocket upgrade");
        if (auto origin = req.find(http::field::origin); origin != req.end() &&
                                                         !shared->hub->origin_allowed(std::string_view(origin->value()))) {
            http::response<http::string_body> refuse{http::status::forbidden, req.version()};
            refuse.body() = "forbidden";
            refuse.prepare_payload();
            http::write(ws.next_layer(), refuse);
            throw std::runtime_error("origin refused: " + std::string(origin->value()));
        }
        ws.accept(req);
    } catch (const std::exception& e) {
        base::log::warn(kTarget, "preview ws handshake failed: {}", e.what());
        return;
    }
    // A page stops reading: only its own writes block (up to the send time limit), never the tick.
    set_socket_timeouts(ws.next_layer(), 0);
    auto queue = std::make_shared<PreviewQueue>();
    shared->hub->add(queue);
    base::log::info(kTarget, "preview client connected");
    ws.binary(true);
    while (auto frame = queue->take()) {
        std::vector<uint8_t> message(**frame);
        beast::error_code ec;
        ws.write(asio::buffer(message), ec);
        if (ec) break;
    }
    base::log::info(kTarget, "preview client disconnected");
    queue->close_receiver();
    beast::error_code ignored;
    ws.next_layer().close(ignored);
}

void run_preview_server(std::shared_ptr<ServerShared> shared, std::shared_ptr<asio::io_context> io,
                        std::shared_ptr<tcp::acceptor> acceptor) {
    for (;;) {
        beast::error_code ec;
        tcp::socket socket(*io);
        acceptor->accept(socket, ec);
        if (ec) continue;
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
    auto shared = std::make_shared<ServerShared>();
    shared->hub = std::make_shared<PreviewHub>();
    shared->options = options;
    auto hub = shared->hub;
    auto thread = base::spawn_thread("preview-accept", [shared, io, acceptor] { run_preview_server(shared, io, acceptor); });
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return std::pair{local.port(), hub};
}

}  // namespace mirun::app
