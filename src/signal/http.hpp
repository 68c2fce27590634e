#pragma once
// One blocking HTTP request to the service (libcurl), for the short requests of the program.
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::signal {

struct HttpReply {
    long status = 0;
    std::string body;
};

struct HttpError {
    bool client = false;  // the HTTP client could not be built, rather than the request failing
    std::string text;
};

// GET when body is nothing, else POST with the given content type. No proxy, no user agent;
// the timeout covers connecting, sending and reading together.
std::expected<HttpReply, HttpError> http_request(const std::string& url, std::optional<std::string_view> body,
                                                 std::string_view content_type, std::chrono::milliseconds timeout);

}  // namespace mirun::signal
