// The loopback browser shell: pages and commands over HTTP on 127.0.0.1, every path under a random
// per-run token, so only someone who was shown the printed address can reach the bridge.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>

#include "base/log.hpp"
#include "platform/shell/shell.hpp"

namespace mirun::platform::shell {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using ReplyChannel = asio::experimental::channel<void(boost::system::error_code, CommandReply)>;

constexpr std::string_view kLog = "mirun_platform::shell";
// Pictures travel as Base64 in command bodies (up to 4096 × 4096 RGBA).
constexpr std::uint64_t kBodyLimit = 128ull << 20;

std::string random_token() {
    unsigned char bytes[24];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool equal_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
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

class BrowserShell final : public Shell {
public:
    explicit BrowserShell(ShellConfig config) : config_(std::move(config)) {}

    std::expected<void, std::string> run() override {
        token_ = random_token();
        if (token_.empty()) return std::unexpected("no random source for the page token");
        boost::system::error_code ec;
        tcp::acceptor acceptor(io_);
        tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor.open(endpoint.protocol(), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return std::unexpected("browser shell listen: " + ec.message());
        port_ = acceptor.local_endpoint().port();
        allowed_hosts_ = {fmt::format("127.0.0.1:{}", port_), fmt::format("localhost:{}", port_)};
        allowed_origins_ = {"http://" + allowed_hosts_[0], "http://" + allowed_hosts_[1]};

        asio::signal_set signals(io_, SIGINT, SIGTERM);
        signals.async_wait([this](boost::system::error_code e, int) {
            if (!e) close_now();
        });
        asio::co_spawn(io_, accept_loop(acceptor), asio::detached);

        address_ = fmt::format("http://127.0.0.1:{}/{}/{}", port_, token_, config_.window.start_page);
        if (config_.setup) config_.setup(*this);
        std::printf("Mirun UI: %s\n", address_.c_str());
        std::fflush(stdout);
        base::log::info(kLog, "browser shell on 127.0.0.1:{}", port_);
        io_.run();
        return {};
    }

    std::expected<std::uint64_t, std::string> native_handle() override {
        return std::unexpected("the browser shell has no native window");
    }

    void request_close() override {
        asio::post(io_, [this] { close_now(); });
    }

    std::string page_address() const override { return address_; }

private:
    void close_now() {
        if (closed_.exchange(true)) return;
        if (config_.on_close) config_.on_close();
        io_.stop();
    }

    asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                if (ec == asio::error::operation_aborted) co_return;
                continue;
            }
            asio::co_spawn(io_, session(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> session(tcp::socket socket) {
        beast::tcp_stream stream(std::move(socket));
        beast::flat_buffer buffer;
        for (;;) {
            http::request_parser<http::string_body> parser;
            parser.body_limit(kBodyLimit);
            stream.expires_after(std::chrono::seconds(60));
            auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            if (ec) break;
            Request req = parser.release();
            Response res = co_await answer(req);
            res.version(req.version());
            res.keep_alive(req.keep_alive());
            res.set(http::field::cache_control, "no-store");
            res.set("Referrer-Policy", "no-referrer");
            res.set("X-Content-Type-Options", "nosniff");
            res.prepare_payload();
            if (req.method() == http::verb::head) res.body().clear();
            stream.expires_after(std::chrono::seconds(60));
            auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
            if (wec || !res.keep_alive()) break;
        }
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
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

    bool one_of(std::string_view value, const std::vector<std::string>& allowed) const {
        for (const auto& a : allowed)
            if (value == a) return true;
        return false;
    }

    asio::awaitable<Response> answer(const Request& req) {
        // A page of another site could reach 127.0.0.1 through a rebinding name, or post from its
        // own origin; both are refused before the token is even looked at.
        if (!one_of(std::string_view(req[http::field::host]), allowed_hosts_))
            co_return text(http::status::forbidden, "forbidden");
        if (auto origin = req.find(http::field::origin); origin != req.end() &&
                                                        !one_of(std::string_view(origin->value()), allowed_origins_))
            co_return text(http::status::forbidden, "forbidden");

        std::string_view target = req.target();
        if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
        std::string_view rest = target;
        if (rest.empty() || rest.front() != '/') co_return text(http::status::forbidden, "forbidden");
        rest.remove_prefix(1);
        auto slash = rest.find('/');
        if (slash == std::string_view::npos || !equal_secret(rest.substr(0, slash), token_))
            co_return text(http::status::forbidden, "forbidden");
        rest.remove_prefix(slash + 1);

        constexpr std::string_view kInvoke = "invoke/";
        if (rest.starts_with(kInvoke)) {
            if (req.method() != http::verb::post) {
                auto res = text(http::status::method_not_allowed, "method not allowed");
                res.set(http::field::allow, "POST");
                co_return res;
            }
            auto name = percent_decode(rest.substr(kInvoke.size()));
            if (!name) co_return json_string(http::status::bad_request, "malformed command name");
            co_return co_await invoke(*name, req.body());
        }

        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            auto res = text(http::status::method_not_allowed, "method not allowed");
            res.set(http::field::allow, "GET, HEAD");
            co_return res;
        }
        auto path = percent_decode(rest);
        if (!path) co_return text(http::status::not_found, "not found");
        auto page = config_.pages ? config_.pages(*path) : std::nullopt;
        if (!page) co_return text(http::status::not_found, "not found");
        co_return text(http::status::ok, std::move(page->bytes), std::move(page->mime));
    }

    asio::awaitable<Response> invoke(const std::string& name, const std::string& body) {
        auto channel = std::make_shared<ReplyChannel>(io_, 1);
        auto responded = std::make_shared<std::atomic<bool>>(false);
        Responder responder = [this, channel, responded](CommandReply reply) {
            if (responded->exchange(true)) return;
            asio::post(io_, [channel, reply = std::move(reply)]() mutable {
                channel->try_send(boost::system::error_code{}, std::move(reply));
            });
        };
        bool handled = config_.commands && config_.commands(name, body, responder);
        if (!handled) co_return json_string(http::status::not_found, fmt::format("command {} not found", name));
        auto [ec, reply] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return json_string(http::status::internal_server_error, "command did not answer");
        if (reply.ok) co_return text(http::status::ok, std::move(reply.text), "application/json");
        co_return json_string(http::status::bad_request, reply.text);
    }

    ShellConfig config_;
    asio::io_context io_;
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
