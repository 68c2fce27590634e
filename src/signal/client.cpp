// The signalling WebSocket: connect, then the reader, writer and keep-alive tasks. The one
// translation unit with Beast in the client library.
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/channel_asio.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"
#include "signal/client_core.hpp"

namespace mirun::signal {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;
using WsStream = websocket::stream<beast::tcp_stream>;
using WssStream = websocket::stream<ssl::stream<beast::tcp_stream>>;
// Errors arrive as the first tuple element, not as exceptions, so each co_await that uses this is
// followed by a check of its code.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr const char* kTarget = "mirun_signal";

// 64 MiB (67,108,864 bytes); a longer message fails the read and so ends run_signal_reader with a
// Closed event.
constexpr size_t kReadMessageMax = 64u << 20;
// A close handshake the service never answers must not hold the connection open.
constexpr std::chrono::seconds kCloseTimeout{5};

struct WsUrl {
    bool tls = false;
    std::string host;  // without brackets
    std::string port;
    std::string host_header;
    std::string target;
};

// Splits the URL into what the resolver, TLS and the handshake each need. For scheme wss and the
// rest "host:8443?a=1#x", host is "host", port "8443", host_header "host:8443" and target "/?a=1":
// the fragment is dropped and a slash put before the bare query.
std::expected<WsUrl, std::string> parse_ws_url(std::string_view url) {
    WsUrl u;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return std::unexpected("URL has no scheme");
    std::string scheme(url.substr(0, sep));
    for (auto& ch : scheme) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (scheme == "wss") u.tls = true;
    else if (scheme != "ws") return std::unexpected("unsupported URL scheme: " + scheme);
    auto rest = url.substr(sep + 3);
    auto end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, end);
    auto path = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
    if (authority.find('@') != std::string_view::npos) return std::unexpected("URL carries user information");
    std::string_view host, port;
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected("URL has a malformed host");
        // Colons inside the brackets belong to an IPv6 host, so the port is looked for only after
        // the closing one; host_header keeps the brackets.
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected("URL has a malformed host");
            port = after.substr(1);
        }
    } else {
        auto colon = authority.rfind(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected("URL has no host");
    if (!port.empty() && port.find_first_not_of("0123456789") != std::string_view::npos)
        return std::unexpected("URL has a malformed port");
    u.host = std::string(host);
    u.port = port.empty() ? (u.tls ? "443" : "80") : std::string(port);
    u.host_header = std::string(authority);
    u.target = path.empty() ? "/" : std::string(path);
    if (u.target.front() == '?') u.target = "/" + u.target;
    return u;
}

// Returns null with error filled when the test CA file cannot be loaded; start turns that into a
// failed connection. The test CA is added to the system's roots and does not replace them.
std::shared_ptr<ssl::context> make_tls_context(std::string& error) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    // Tests run a local wss service whose certificate chains to a CA made at test time.
    if (auto ca = base::env::value("MIRUN_TEST_CA_FILE"); ca && !ca->empty()) {
        ctx->load_verify_file(*ca, ec);
        if (ec) {
            error = "cannot load test CA file: " + ec.message();
            return nullptr;
        }
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
}

// The state the three tasks share; they touch it only on the connection's strand, so writer_done
// needs no lock. The requires clauses pick the constructor by stream type; the plain one ignores
// its context and leaves tls null.
template <class WS>
struct Conn {
    Conn(Strand s, std::shared_ptr<ssl::context> ctx)
        requires std::is_same_v<WS, WssStream>
        : tls(std::move(ctx)), ws(s, *tls), keepalive(s) {}
    Conn(Strand s, std::shared_ptr<ssl::context>)
        requires std::is_same_v<WS, WsStream>
        : ws(s), keepalive(s) {}
    std::shared_ptr<ssl::context> tls;  // declared before ws: outlives it
    WS ws;
    asio::steady_timer keepalive;
    bool writer_done = false;
};

template <class WS>
void close_socket(Conn<WS>& c) {
    boost::system::error_code ignored;
    beast::get_lowest_layer(c.ws).socket().close(ignored);
}

// Runs on the connection's strand. Every step shares one deadline; when it passes, the pending
// step is aborted by closing the socket (or cancelling the resolver).
template <class WS>
asio::awaitable<std::optional<std::string>> open_ws(std::shared_ptr<Conn<WS>> c, WsUrl u, std::chrono::milliseconds timeout) {
    auto ex = c->ws.get_executor();
    // The deadline's handler holds the resolver and the state through shared pointers, since it
    // can still run after this coroutine has returned.
    auto resolver = std::make_shared<tcp::resolver>(ex);
    auto deadline = std::make_shared<asio::steady_timer>(ex);
    auto state = std::make_shared<int>(0);  // 0 running, 1 done, 2 timed out
    deadline->expires_after(timeout);
    deadline->async_wait([c, resolver, state](boost::system::error_code ec) {
        // Cancelling cannot recall a handler already queued with a clear ec, so the state decides
        // whether a finished connection is left alone.
        if (ec || *state != 0) return;
        *state = 2;
        // Closing the socket alone would leave a lookup pending; cancelling the resolver alone
        // would leave a connect or handshake pending.
        resolver->cancel();
        close_socket(*c);
    });
    // After a timeout the step's own code is just that of the abort, so state 2 takes precedence
    // and gives a text that names the cause.
    auto fail = [&](const boost::system::error_code& ec) -> std::optional<std::string> {
        deadline->cancel();
        if (*state == 2) return std::string("connection timed out");
        *state = 1;
        return ec.message();
    };

    auto [rec, results] = co_await resolver->async_resolve(u.host, u.port, use_tuple);
    // The step may succeed just as the deadline passes; its code is then clear, yet the socket is
    // already closed.
    if (*state == 2) co_return fail(rec);
    if (rec) co_return fail(rec);
    if (results.empty()) {
        deadline->cancel();
        *state = 1;
        co_return std::string("could not resolve to any address");
    }
    auto [cec, ep] = co_await beast::get_lowest_layer(c->ws).async_connect(results, use_tuple);
    if (cec || *state == 2) co_return fail(cec);
    if constexpr (std::is_same_v<WS, WssStream>) {
        auto& tls = c->ws.next_layer();
        boost::system::error_code aec;
        // Whether the host is a name or a literal address decides how the certificate is matched,
        // which must be set before the handshake. SNI carries only host names, so a literal
        // address sends none and is checked against the certificate's IP entries.
        auto addr = asio::ip::make_address(u.host, aec);
        if (aec) {
            SSL_set_tlsext_host_name(tls.native_handle(), u.host.c_str());
            SSL_set1_host(tls.native_handle(), u.host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(tls.native_handle()), u.host.c_str());
        }
        auto [hec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
        if (hec || *state == 2) co_return fail(hec);
    }
    // Exactly Host, Connection, Upgrade, Sec-WebSocket-Version and Sec-WebSocket-Key.
    c->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& req) { req.erase(beast::http::field::user_agent); }));
    c->ws.read_message_max(kReadMessageMax);
    // Each text leaves as one frame instead of being split into several.
    c->ws.auto_fragment(false);
    websocket::response_type answer;
    auto [wec] = co_await c->ws.async_handshake(answer, u.host_header, u.target, use_tuple);
    // The one refusal the user can act on: the user id is another install's in this room.
    if (wec == websocket::error::upgrade_declined && answer.result() == beast::http::status::conflict && *state != 2) {
        deadline->cancel();
        *state = 1;
        co_return std::string(kUserIdInUse);
    }
    if (wec || *state == 2) co_return fail(wec);
    *state = 1;
    deadline->cancel();
    // From here on only the close handshake is timed. There is no idle limit and no
    // WebSocket-level ping: run_signal_keepalive sends its own text instead.
    c->ws.set_option(websocket::stream_base::timeout{kCloseTimeout, websocket::stream_base::none(), false});
    c->ws.text(true);
    co_return std::nullopt;
}

// The only task that writes, since Beast allows one write at a time; the keep-alive's pings reach
// it through the queue. It ends on a close item, on the end of the queue or on a failed write, and
// each way closes the queue and stops the keep-alive.
template <class WS>
asio::awaitable<void> run_signal_writer(std::shared_ptr<Conn<WS>> c, base::Channel<Outgoing>::Receiver rx) {
    for (;;) {
        auto item = co_await base::async_recv<Outgoing>(rx);
        if (!item || item->close) {
            // The last handle is gone or the session ended: leave the room properly.
            rx.close();
            // Cancelling does nothing for a keep-alive that is not waiting at that moment; the
            // flag stops that one at its next check.
            c->writer_done = true;
            c->keepalive.cancel();
            auto [ec] = co_await c->ws.async_close(websocket::close_code::normal, use_tuple);
            if (ec) close_socket(*c);
            co_return;
        }
        // item lives in this frame until the write completes, so the buffer stays valid.
        auto [ec, n] = co_await c->ws.async_write(asio::buffer(item->text), use_tuple);
        if (ec) {
            rx.close();
            c->writer_done = true;
            c->keepalive.cancel();
            co_return;
        }
    }
}

// Queues a ping at once and then one per interval. Deadlines are counted from the start, not from
// the last wake-up, so with 30 s they fall at 0, 30 and 60 s and lateness does not add up.
template <class WS>
asio::awaitable<void> run_signal_keepalive(std::shared_ptr<Conn<WS>> c, std::weak_ptr<SignalClient::Core> weak,
                                           std::chrono::milliseconds interval) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        {
            // The strong reference is confined to this block. Held across the wait, it would keep
            // the queue open for up to an interval after the last SignalClient is gone, and the
            // writer would not close the connection until then.
            auto core = weak.lock();
            if (!core || core->closed.load() || !core->tx.send(Outgoing{"ping"})) co_return;
        }
        if (c->writer_done) co_return;
        next += interval;
        c->keepalive.expires_at(next);
        auto [ec] = co_await c->keepalive.async_wait(use_tuple);
        if (ec || c->writer_done) co_return;
    }
}

// Turns frames into events until the connection ends, then sends one Closed event and drops its
// sender, so the queue ends after it.
template <class WS>
asio::awaitable<void> run_signal_reader(std::shared_ptr<Conn<WS>> c, base::Channel<SignalEvent>::Sender tx) {
    beast::flat_buffer buffer;
    size_t forged_seen = 0;
    for (;;) {
        auto [ec, n] = co_await c->ws.async_read(buffer, use_tuple);
        if (ec == websocket::error::closed) {
            const auto& reason = c->ws.reason();
            // Code and text must both match exactly: "replaced" with code 1001 is an ordinary
            // close.
            bool replaced = reason.code == websocket::close_code::normal && reason.reason == "replaced";
            bool user_id_in_use = reason.code == websocket::close_code::policy_error &&
                                  std::string_view(reason.reason.data(), reason.reason.size()) == kUserIdInUse;
            std::string frame = reason.code == websocket::close_code::none
                                    ? std::string("none")
                                    : fmt::format("code={} reason=\"{}\"", static_cast<unsigned>(reason.code),
                                                  std::string(reason.reason.data(), reason.reason.size()));
            base::log::info(kTarget, "ws closed by server frame={} replaced={}", frame, replaced);
            tx.send(SignalEvent{SignalEvent::Closed{replaced, user_id_in_use}});
            co_return;
        }
        if (ec) {
            // A connection that just stops, with or without a TLS shutdown, is an ordinary end and
            // gets no warning; the event is the same.
            bool end_of_stream = ec == asio::error::eof || ec == ssl::error::stream_truncated;
            if (!end_of_stream) base::log::warn(kTarget, "ws read error e={}", ec.message());
            tx.send(SignalEvent{SignalEvent::Closed{false}});
            co_return;
        }
        // Binary frames are skipped, and so is text that does not parse as JSON, such as "pong".
        if (c->ws.got_text()) {
            auto data = buffer.cdata();
            std::string_view text(static_cast<const char*>(data.data()), data.size());
            if (auto parsed = parse_json_text(text)) {
                if (is_relayed_service_kind(parsed->value)) {
                    // Only the service makes these; one that a member sent must change nothing.
                    const Json& v = parsed->value;
                    // Only the first forged message warns, while forged_seen is still 0; repeats
                    // go to debug.
                    auto level = forged_seen++ ? base::log::Level::debug : base::log::Level::warn;
                    if (base::log::enabled(level, kTarget))
                        base::log::write(level, kTarget,
                                         fmt::format("forged service message dropped type={} from={}",
                                                     v.at("type").get_ref<const std::string&>(),
                                                     v.at("from").dump(-1, ' ', false, Json::error_handler_t::replace)));
                } else if (!tx.send(event_from_parsed(std::move(*parsed)))) {
                    co_return;
                }
            }
        }
        // async_read appends to the buffer; left in place, this message would be glued to the
        // front of the next one.
        buffer.consume(buffer.size());
    }
}

template <class WS>
asio::awaitable<std::expected<SignalConnection, SignalError>> start(Strand strand, WsUrl url, std::string user_id,
                                                                     ConnectOptions options) {
    std::shared_ptr<ssl::context> tls;
    if constexpr (std::is_same_v<WS, WssStream>) {
        std::string error;
        tls = make_tls_context(error);
        if (!tls) co_return std::unexpected(SignalError::websocket(error));
    }
    auto c = std::make_shared<Conn<WS>>(strand, tls);
    // Runs open_ws on the strand, where its deadline handler also runs, while this coroutine waits
    // on its own executor.
    auto error = co_await asio::co_spawn(strand, open_ws(c, std::move(url), options.connect_timeout), asio::use_awaitable);
    if (error) co_return std::unexpected(SignalError::websocket(*error));

    auto [out_tx, out_rx] = base::make_channel<Outgoing>();
    SignalClient client(std::move(user_id), std::move(out_tx));
    auto [ev_tx, ev_rx] = base::make_channel<SignalEvent>();
    asio::co_spawn(strand, run_signal_writer(c, std::move(out_rx)), asio::detached);
    // weak_core must be taken before client is moved out below; afterwards there would be no Core
    // to point at.
    asio::co_spawn(strand, run_signal_keepalive(c, client.weak_core(), options.keepalive_interval), asio::detached);
    asio::co_spawn(strand, run_signal_reader(c, std::move(ev_tx)), asio::detached);
    co_return SignalConnection{std::move(client), std::move(ev_rx)};
}

}  // namespace

boost::asio::awaitable<std::expected<SignalConnection, SignalError>> connect_signaling(SignalConfig config,
                                                                                        ConnectOptions options) {
    auto url = signal_ws_url(config);
    if (!url) co_return std::unexpected(SignalError::websocket("room code must be six characters of A-Z and 2-9"));
    // The vid is what keeps the user id this install's, so the log shows only that one was sent.
    auto shown = config;
    if (shown.vid) shown.vid = "…";
    base::log::info(kTarget, "connecting to signaling url={}", *signal_ws_url(shown));
    auto parsed = parse_ws_url(*url);
    if (!parsed) co_return std::unexpected(SignalError::websocket(parsed.error()));
    // One strand serves the stream, the timers and all three tasks, so their handlers never run at
    // the same time, even on an executor with several threads.
    auto strand = asio::make_strand(co_await asio::this_coro::executor);
    if (parsed->tls) co_return co_await start<WssStream>(strand, std::move(*parsed), std::move(config.user_id), options);
    co_return co_await start<WsStream>(strand, std::move(*parsed), std::move(config.user_id), options);
}

}  // namespace mirun::signal
