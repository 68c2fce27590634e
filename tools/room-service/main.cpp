// The local room service: room WebSockets under /ws/<room> and the service's HTTP requests, over
// plain TCP or TLS, on one event loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include <optional>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iostream>

#include "base/json_limits.hpp"
#include "connections.hpp"
#include "guess_limit.hpp"
#include "queue_ledger.hpp"
#include "room.hpp"
#include "service_log.hpp"
#include "turn_credentials.hpp"
#include "uploads.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace mirun::room_service {
namespace {

// Makes co_await return the error code as the first element of a tuple instead of throwing, so
// each coroutine below decides itself what a failed operation means.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kWsMessageMax = 16u << 20;
constexpr size_t kHttpBodyMax = 16u << 20;
// What may wait unsent for one member, so it cannot make the service hold every message of the
// room for it.
constexpr size_t kMemberQueueMax = 16u << 20;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
constexpr size_t kDescriptorsFreed = 32;
// How long a stop waits for the connections it ended to finish.
constexpr auto kStopDrain = std::chrono::milliseconds(2000);
constexpr const char* kVersion = "0.8.5";
// How often connections that waited or stayed silent too long are looked for.
constexpr auto kExpireEvery = std::chrono::milliseconds(250);
constexpr auto kCloseWait = std::chrono::seconds(2);

struct Options {
    std::string host = "127.0.0.1";
    std::string port = "0";
    std::string tls_cert, tls_key;
    std::optional<std::filesystem::path> data;
    uint64_t upload_quota = kUploadQuotaBytes;
    TurnConfig turn;
};

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Tests shorten the waits: MIRUN_ROOM_ANNOUNCE_MS, MIRUN_ROOM_IDLE_MS.
HubLimits hub_limits() {
    HubLimits limits;
    auto read = [](const char* name, int64_t& out) {
        const char* v = std::getenv(name);
        if (!v || !*v) return;
        char* end = nullptr;
        const long long ms = std::strtoll(v, &end, 10);
        // Only a whole, positive number replaces the default: "250" is taken, while "250ms", "0"
        // and "-5" leave the limit as it was.
        if (*end == '\0' && ms > 0) out = ms;
    };
    read("MIRUN_ROOM_ANNOUNCE_MS", limits.announce_ms);
    read("MIRUN_ROOM_IDLE_MS", limits.idle_ms);
    return limits;
}

// The state all connections share, reached by reference from their coroutines. Nothing in it is
// locked, because a single thread runs the loop.
struct Service {
    explicit Service(Options o)
        : options(std::move(o)), connections(connection_cap()) {
        if (options.data)
            store.emplace(*options.data, std::vector<std::string>{"beta-log", "ice-stats"}, options.upload_quota);
    }
    Options options;
    Hub hub{now_ms, hub_limits()};
    GuessLimit guesses{now_ms};
    UploadRate upload_rate{now_ms};
    std::optional<UploadStore> store;
    ConnectionTable connections;
    QueueLedger queues;
};

// One room member over a plain or TLS stream. send() books each message's bytes in the shared
// ledger and queues it; a single write_loop coroutine sends the queue in order and gives the bytes
// back after each write. Once closing_ is set no new message is taken, but those already queued go
// out before the close frame, unless cut() has thrown them away.
template <class Stream>
class WsMember : public Member, public QueuedReader, public std::enable_shared_from_this<WsMember<Stream>> {
public:
    WsMember(std::string user_id, std::string vid, std::string address, Stream stream, QueueLedger& ledger)
        : Member(std::move(user_id), std::move(vid), std::move(address)), ws_(std::move(stream)), ledger_(ledger) {}
    // Gives back what is still booked, so a member destroyed with unsent messages does not go on
    // using up the ledger that the others share.
    ~WsMember() override { release_all(); }

    websocket::stream<Stream>& ws() { return ws_; }

    // With 10 MiB queued, an 8 MiB message would pass the 16 MiB limit, so it is dropped, or the
    // member is cut if it has stalled. A message for an empty queue skips that check whatever its
    // size, but must still be booked in the ledger.
    void send(Text text) override {
        if (closing_) return;
        const auto now = std::chrono::steady_clock::now();
        // A full queue is closed only once its reader has stalled: by itself it says more about the
        // senders (two large messages never fit together) than about the reader, and closing on it
        // would let any member get another one cut off.
        if (queued_ != 0 && queued_ + text->size() > kMemberQueueMax) {  // one always fits
            if (stalled(now)) return cut();
            return drop(text->size(), "its queue is full");
        }
        if (!ledger_.reserve(*this, text->size(), now)) return drop(text->size(), "the service's queues are full");
        // Time spent with nothing queued is not a stall, so the clock starts again when a message
        // enters an empty queue.
        if (queued_ == 0) last_progress_ = now;
        queued_ += text->size();
        queue_.push_back(std::move(text));
        kick();
    }
    // The first close wins, as later calls return early. The frame itself is left to write_loop,
    // which sends it after the queued messages.
    void close(uint16_t code, std::string reason) override {
        if (closing_) return;
        closing_ = true;
        close_ = websocket::close_reason(static_cast<websocket::close_code>(code), reason);
        kick();
    }
    // True when bytes are pending and no write has finished for longer than kReaderStall. A slow
    // reader whose writes still complete keeps moving last_progress_ forward and does not count as
    // stalled.
    bool stalled(std::chrono::steady_clock::time_point now) const override {
        return queued_ != 0 && now - last_progress_ > kReaderStall;
    }
    // Its queue cannot drain while it does not read, so a close frame would never leave: the
    // connection is cut, which ends its read loop and takes it out of the room.
    void cut() override {
        log::warn("closed a member that does not read its messages user={} queued={}", user_id(), queued_);
        closing_ = true;
        queue_.clear();
        release_all();
        close_.reset();
        beast::error_code ignored;
        // The socket is shut down but not closed, so the pending read and write fail inside their
        // own coroutines, which still use the stream.
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

private:
    // The sender pays: its message is dropped, the reader keeps its connection.
    void drop(size_t bytes, const char* why) {
        ++dropped_;
        if ((dropped_ & (dropped_ - 1)) == 0)  // 1, 2, 4, 8, ... so a flood cannot flood the log
            log::warn("dropped a message for a member: {} user={} queued={} bytes={} dropped={}", why, user_id(), queued_,
                      bytes, dropped_);
    }
    void release(size_t bytes) {
        // Never gives back more than is booked. When cut() runs during a write, queued_ is already
        // 0 by the time that write ends, and subtracting its size would wrap the unsigned count.
        bytes = std::min(bytes, queued_);
        queued_ -= bytes;
        ledger_.release(*this, bytes);
    }
    void release_all() { release(queued_); }
    // Starts the writer if none is running; a running one finds new messages and a pending close
    // by itself. writing_ is set before the coroutine is spawned, so several sends in a row still
    // start just one, as the stream takes only one write at a time.
    void kick() {
        if (writing_) return;
        writing_ = true;
        asio::co_spawn(ws_.get_executor(), write_loop(this->shared_from_this()), asio::detached);
    }
    // Holds the member by shared_ptr, so a write can finish even after the read loop has left the
    // room and let go of it.
    static asio::awaitable<void> write_loop(std::shared_ptr<WsMember> self) {
        while (!self->queue_.empty()) {
            // The text is moved out of the queue first, so cut() can clear the queue while the
            // write is still reading from it.
            Text text = std::move(self->queue_.front());
            self->queue_.pop_front();
            auto [ec, n] = co_await self->ws_.async_write(asio::buffer(*text), use_tuple);
            self->release(text->size());
            self->last_progress_ = std::chrono::steady_clock::now();
            if (ec) {
                self->queue_.clear();
                self->release_all();
                break;
            }
        }
        if (self->close_) {
            auto reason = *self->close_;
            self->close_.reset();
            co_await self->ws_.async_close(reason, use_tuple);
        }
        self->writing_ = false;
    }

    websocket::stream<Stream> ws_;
    QueueLedger& ledger_;
    std::deque<Text> queue_;
    size_t queued_ = 0;  // bytes in the queue and in the write under way, as booked in the ledger
    std::chrono::steady_clock::time_point last_progress_{};  // the last write done, or the queue's start
    uint64_t dropped_ = 0;
    std::optional<websocket::close_reason> close_;
    bool writing_ = false;
    bool closing_ = false;
};

// Turns an upgrade request into a room member and passes its text messages to the hub until
// reading fails. The member joins only after the handshake has succeeded, and a read error leads
// to leave(), so the room does not keep a member whose connection has ended.
template <class Stream>
asio::awaitable<void> run_ws(Service& svc, Stream stream, http::request<http::string_body> req, WsRequest wr,
                             std::string peer) {
    auto m = std::make_shared<WsMember<Stream>>(wr.user_id, wr.vid, std::move(peer), std::move(stream), svc.queues);
    auto& ws = m->ws();
    // The WebSocket stream keeps its own timeouts, and the 30 seconds set by serve() would
    // otherwise cut the member off in the middle of a session.
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws.read_message_max(kWsMessageMax);
    ws.auto_fragment(false);
    auto [aec] = co_await ws.async_accept(req, use_tuple);
    if (aec) co_return;
    {
        // A close the service starts waits this long for the answer of a client that does not read.
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = kCloseWait;
        ws.set_option(timeouts);
    }
    log::info("ws connected room={} user={} client={}", wr.room, wr.user_id, wr.client);
    svc.hub.join(wr.room, m);
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, use_tuple);
        if (ec) {
            if (ec == websocket::error::message_too_big) log::warn("oversized message refused user={}", wr.user_id);
            break;
        }
        // Binary messages are skipped but still consumed below, because async_read appends to the
        // buffer and the next message would otherwise follow the old one.
        if (ws.got_text()) {
            auto data = buffer.cdata();
            // The view points into buffer, so it is valid only until consume() runs.
            svc.hub.message(wr.room, m, std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer.consume(buffer.size());
    }
    svc.hub.leave(wr.room, m.get());
}

http::response<http::string_body> reply(const http::request<http::string_body>& req, http::status status,
                                        std::string body, std::string_view type = "application/json") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, type);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

http::response<http::string_body> json_error(const http::request<http::string_body>& req, http::status status,
                                             std::string_view text) {
    return reply(req, status, Json{{"error", text}}.dump());
}

// Keeps an upload under DIR/<kind>/ when the service was given a data folder; `peer` is the
// sender's address, whose share of the quota it counts against.
http::response<http::string_body> store_upload(Service& svc, const http::request<http::string_body>& req, std::string_view kind,
                                               const std::string& peer) {
    if (req.method() != http::verb::post) return json_error(req, http::status::method_not_allowed, "POST only");
    if (!base::json_nesting_within(req.body())) return json_error(req, http::status::bad_request, "body nested too deeply");
    // The last argument turns exceptions off, so bad JSON comes back as a discarded value. The
    // parsed value serves just for this check; what is stored is the body as it was received.
    auto body = Json::parse(req.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object()) return json_error(req, http::status::bad_request, "body must be a JSON object");
    if (svc.store) {
        auto w = svc.store->store(kind, req.body(), now_ms(), peer);
        // A refusal about quota or size is told to the sender: a full quota gives 507, any other
        // such refusal 413. not_written is handled below as the service's own failure, with 500.
        if (!w && w.error().why != UploadStore::Refused::Why::not_written) {
            const bool full = w.error().why == UploadStore::Refused::Why::full;
            log::info("{} upload refused: {} address={}", kind, w.error().reason, peer);
            return json_error(req, full ? http::status::insufficient_storage : http::status::payload_too_large,
                              full ? "upload quota full" : "body too large");
        }
        if (!w) {
            log::error("{} upload not stored e={}", kind, w.error().reason);
            return json_error(req, http::status::internal_server_error, "not stored");
        }
    }
    log::info("{} upload bytes={}", kind, req.body().size());
    return reply(req, http::status::ok, R"({"ok":true})");
}

http::response<http::string_body> handle_http(Service& svc, const http::request<http::string_body>& req,
                                              const std::string& peer) {
    std::string_view target(req.target().data(), req.target().size());
    auto path = target.substr(0, target.find('?'));
    if (path == "/turn-credentials") {
        // A relay carries anyone's traffic on the operator's account: only members of a room get it.
        auto ask = turn_ask_of(target);
        if (!ask || !svc.hub.is_member(ask->room, ask->user_id, ask->vid))
            return json_error(req, http::status::forbidden, "members only");
        return reply(req, http::status::ok,
                     Json{{"iceServers", turn_servers(svc.options.turn, ask->user_id, now_ms() / 1000)}}.dump());
    }
    if (path == "/version") return reply(req, http::status::ok, Json{{"latest", kVersion}}.dump());
    if (path == "/beta-log") return store_upload(svc, req, "beta-log", peer);
    if (path == "/ice-stats") return store_upload(svc, req, "ice-stats", peer);
    if (path == "/discord")
        return reply(req, http::status::ok,
                     "<!doctype html><meta charset=utf-8><title>Mirun</title><p>The local room service has no community page.</p>",
                     "text/html; charset=utf-8");
    return json_error(req, http::status::not_found, "not found");
}

bool is_upload_path(std::string_view path) { return path == "/beta-log" || path == "/ice-stats"; }

// Sends a last answer; the callers return right after it, which ends the connection.
// keep_alive(false) tells the client so, which matters when the request's body was left unread, as
// its bytes would otherwise be taken for the next request. The response is passed by value so that
// it lives in the coroutine for the whole write.
template <class Stream>
asio::awaitable<void> write_and_end(Stream& stream, http::response<http::string_body> res) {
    res.keep_alive(false);
    co_await http::async_write(stream, res, use_tuple);
}

// Runs one connection from its first request on: reads the header, checks uploads, reads the body,
// then answers and loops, or hands the stream to run_ws for good. The Slot is held here
// throughout, so the connection leaves the table when this coroutine ends, whichever return it
// takes.
template <class Stream>
asio::awaitable<void> serve(Service& svc, Stream stream, std::unique_ptr<ConnectionTable::Slot> slot, std::string peer) {
    // Lives across the rounds because one read may already bring in bytes of the next request.
    beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kHttpBodyMax);
        // Until the whole body has been read, the table may end this connection to make room; the
        // read then fails and the coroutine returns.
        slot->waiting(true);
        // One deadline covers header, body and answer together, so a client that sends a byte now
        // and then cannot stretch a request past 30 seconds.
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
        auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
        if (hec) co_return;
        {
            // Uploads are counted and sized from their header, before their body is read.
            const auto& head = parser.get();
            std::string_view target(head.target().data(), head.target().size());
            if (head.method() == http::verb::post && is_upload_path(target.substr(0, target.find('?')))) {
                if (!svc.upload_rate.allow(peer)) {
                    log::info("upload refused: too many from address={}", peer);
                    co_await write_and_end(stream, json_error(head, http::status::too_many_requests, "too many uploads"));
                    co_return;
                }
                // A declared length that is too large is turned away before the body arrives. A
                // chunked upload declares none, so the parser's limit below stops it while it is
                // being read, with the same 413.
                if (parser.content_length() && *parser.content_length() > kUploadMaxBytes) {
                    co_await write_and_end(stream, json_error(head, http::status::payload_too_large, "body too large"));
                    co_return;
                }
                parser.body_limit(kUploadMaxBytes);
            }
        }
        if (!parser.is_done()) {
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, use_tuple);
            if (ec) {
                if (ec == http::error::body_limit)
                    co_await write_and_end(stream, json_error(parser.get(), http::status::payload_too_large, "body too large"));
                co_return;
            }
        }
        // From here on the connection is busy and cannot be ended for a newcomer; for a room
        // member that holds as long as it stays.
        slot->waiting(false);
        auto req = parser.release();
        if (websocket::is_upgrade(req)) {
            std::string error;
            std::string_view target(req.target().data(), req.target().size());
            auto wr = parse_ws_target(target, error);
            if (!wr) {
                log::info("refused upgrade target={} e={}", without_vid(target), error);
                co_await write_and_end(stream, json_error(req, http::status::bad_request, error));
                co_return;
            }
            if (!svc.guesses.may_try(peer)) {
                log::info("refused upgrade: too many rooms tried address={}", peer);
                co_await write_and_end(stream, json_error(req, http::status::too_many_requests, "too many rooms tried"));
                co_return;
            }
            // Only a code that names no room costs a try, so reconnecting to a live room is free.
            // The upgrade goes ahead either way, so opening a new room costs one as well.
            if (!svc.hub.has_room(wr->room)) svc.guesses.missed(peer);
            if (svc.hub.user_id_in_use(wr->room, wr->user_id, wr->vid)) {
                log::info("refused upgrade room={} user={} e=user id in use", wr->room, wr->user_id);
                co_await write_and_end(stream, json_error(req, http::status::conflict, "user id in use"));
                co_return;
            }
            co_await run_ws(svc, std::move(stream), std::move(req), std::move(*wr), peer);
            co_return;
        }
        auto res = handle_http(svc, req, peer);
        bool keep = res.keep_alive();
        auto [wec, wn] = co_await http::async_write(stream, res, use_tuple);
        if (wec || !keep) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

// Accepts connections until the acceptor is closed, giving each its own coroutine. A connection
// the table refuses is dropped at once, and other accept errors pause the loop rather than end it,
// so a passing failure does not stop the service from listening.
asio::awaitable<void> accept_loop(Service& svc, tcp::acceptor& acceptor, ssl::context* tls) {
    asio::steady_timer backoff(acceptor.get_executor());
    bool failing = false;
    for (;;) {
        auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
        if (ec) {
            // is_open() is checked as well because the stop may close the acceptor during the
            // pause below, and the next accept then fails with an error other than
            // operation_aborted.
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            // Retrying at once would fail at once. Out of descriptors below the cap, the table
            // holds fewer from now on, which frees some for the connections still queued.
            if (ec == asio::error::no_descriptors || ec.value() == ENFILE) {
                auto held = svc.connections.size();
                // The new cap is taken from what is held now: 200 connections give 168, while 32
                // or fewer give 1, as the subtraction would reach 0 or wrap.
                svc.connections.lower_cap(held > kDescriptorsFreed ? held - kDescriptorsFreed : 1);
            }
            if (!failing) log::warn("accept failed, pausing e={} cap={}", ec.message(), svc.connections.cap());
            failing = true;
            backoff.expires_after(kAcceptBackoff);
            co_await backoff.async_wait(use_tuple);
            continue;
        }
        failing = false;
        const int fd = socket.native_handle();
        beast::error_code pec;
        // Taken with an error code because the peer may already be gone, and an exception here
        // would end the accept loop.
        auto remote = socket.remote_endpoint(pec);
        std::string peer = pec ? std::string() : remote.address().to_string();
        // The callback keeps just the descriptor number, which stays the same when the socket is
        // moved into its stream. shutdown makes the coroutine's pending operation fail, so the
        // connection cleans up after itself instead of being closed under it.
        auto slot = svc.connections.admit([fd] { ::shutdown(fd, SHUT_RDWR); }, peer);
        if (!slot) {
            log::debug("refused a connection: {} open", svc.connections.size());
            continue;  // the socket closes here
        }
        socket.set_option(tcp::no_delay(true));
        if (tls) {
            asio::co_spawn(acceptor.get_executor(),
                           [&svc, tls, s = std::move(socket), slot = std::move(slot), peer]() mutable -> asio::awaitable<void> {
                               ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(s)), *tls);
                               slot->waiting(true);
                               beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
                               auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, use_tuple);
                               if (hec) co_return;
                               co_await serve(svc, std::move(stream), std::move(slot), std::move(peer));
                           },
                           asio::detached);
        } else {
            asio::co_spawn(acceptor.get_executor(),
                           serve(svc, beast::tcp_stream(std::move(socket)), std::move(slot), std::move(peer)), asio::detached);
        }
    }
}

// Calls hub.expire() every kExpireEvery until the timer is cancelled. The timer belongs to main so
// that the stop can cancel it, which arrives here as an error and ends the loop.
asio::awaitable<void> expire_loop(Service& svc, asio::steady_timer& timer) {
    for (;;) {
        timer.expires_after(kExpireEvery);
        auto [ec] = co_await timer.async_wait(use_tuple);
        if (ec) co_return;
        svc.hub.expire();
    }
}

int usage(const char* msg) {
    std::fprintf(stderr,
                 "mirun-room-service: %s\nusage: mirun-room-service [--host H] [--port P] [--tls-cert FILE --tls-key FILE]"
                 " [--data DIR [--upload-quota MIB]] [--turn-url URL (--turn-secret S | --turn-username U --turn-credential C)]\n",
                 msg);
    return 2;
}

}  // namespace
}  // namespace mirun::room_service

// Reads the options, loads the certificate and binds the port before the service is built, so a
// bad setting ends the process early with a message and status 1 or 2. Then it runs the loop until
// a signal stops it, ends the open connections and runs the loop again for a short while to let
// them finish.
int main(int argc, char** argv) {
    using namespace mirun::room_service;
    mirun::base::log::init_from_env();
    Options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--help" || a == "-h") return usage("help") == 2 ? 0 : 0;
        if (a != "--host" && a != "--port" && a != "--tls-cert" && a != "--tls-key" && a != "--data" &&
            a != "--upload-quota" && a != "--turn-url" && a != "--turn-username" && a != "--turn-credential" &&
            a != "--turn-secret")
            return usage(("unknown argument " + a).c_str());
        if (!(v = next())) return usage(("missing value for " + a).c_str());
        if (a == "--host") opt.host = v;
        else if (a == "--port") opt.port = v;
        else if (a == "--tls-cert") opt.tls_cert = v;
        else if (a == "--tls-key") opt.tls_key = v;
        else if (a == "--data") opt.data = v;
        else if (a == "--upload-quota") {
            char* end = nullptr;
            const unsigned long long mib = std::strtoull(v, &end, 10);
            // The upper limit keeps the shift from overflowing: 2^24 MiB is 2^44 bytes. strtoull
            // turns "-1" into a huge number, which the same limit refuses.
            if (end == v || *end || mib == 0 || mib > (1ull << 24)) return usage("--upload-quota must be a number of MiB");
            opt.upload_quota = mib << 20;
        }
        else if (a == "--turn-url") opt.turn.url = v;
        else if (a == "--turn-username") opt.turn.username = v;
        else if (a == "--turn-secret") opt.turn.secret = v;
        else opt.turn.credential = v;
    }
    if (opt.tls_cert.empty() != opt.tls_key.empty()) return usage("--tls-cert and --tls-key go together");

    // Declared before the io_context: its destructor destroys the suspended connection coroutines,
    // which still reach the service's tables and the TLS context.
    std::optional<Service> svc;
    std::unique_ptr<ssl::context> tls;
    if (!opt.tls_cert.empty()) {
        tls = std::make_unique<ssl::context>(ssl::context::tls_server);
        boost::system::error_code ec;
        tls->use_certificate_chain_file(opt.tls_cert, ec);
        if (!ec) tls->use_private_key_file(opt.tls_key, ssl::context::pem, ec);
        if (ec) {
            std::fprintf(stderr, "mirun-room-service: cannot load TLS certificate or key: %s\n", ec.message().c_str());
            return 1;
        }
    }
    boost::system::error_code ec;
    auto address = asio::ip::make_address(opt.host, ec);
    if (ec) return usage("--host must be an IP address");
    unsigned long port_number = 0;
    try {
        port_number = std::stoul(opt.port);
    } catch (...) {
        return usage("--port must be a number");
    }
    // Checked before the cast to unsigned short, where 65536 would turn into 0 and let the system
    // choose a port.
    if (port_number > 65535) return usage("--port must be a number");
    asio::io_context io;
    tcp::acceptor acceptor(io);
    tcp::endpoint endpoint(address, static_cast<unsigned short>(port_number));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "mirun-room-service: cannot listen on %s:%s: %s\n", opt.host.c_str(), opt.port.c_str(), ec.message().c_str());
        return 1;
    }
    svc.emplace(opt);
    // The address is read back from the socket, because with port 0, the default, the system picks
    // one and the line printed below is where the caller learns it.
    auto bound = acceptor.local_endpoint();
    std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
    std::cout << "listening on " << (tls ? "https://" : "http://") << host << ":" << bound.port() << std::endl;

    // A signal that comes while the service winds down is kept by the set, so it cannot end the
    // process half-way.
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // io.stop() makes run() return without finishing the coroutines, which stay suspended until
    // the loop runs again below.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    asio::co_spawn(io, accept_loop(*svc, acceptor, tls.get()), asio::detached);
    asio::steady_timer expiry(io);
    asio::co_spawn(io, expire_loop(*svc, expiry), asio::detached);
    io.run();

    // Every connection (members, requests half read, uploads) ends on the loop like any other, so
    // what it owns goes while the loop's services are still there.
    acceptor.close(ec);
    // With the acceptor closed and the timer cancelled, both endless loops return, so the drain
    // below can run out of work instead of using its whole two seconds.
    expiry.cancel();
    svc->connections.end_all();
    io.restart();
    io.run_for(kStopDrain);
    // run_for leaves the loop stopped when no work remains, so a loop that is not stopped here
    // means some connections were still open when the time ran out.
    if (!io.stopped()) log::warn("stopped with connections still ending after {} ms", kStopDrain.count());
    // Whatever did not end in time is destroyed with the loop; the rooms let go of their members
    // first, so none outlives it.
    svc->hub.clear();
    return 0;
}
