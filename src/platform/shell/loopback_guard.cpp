/*
 * Makes the random token that leads every loopback path and matches request targets against it,
 * and lists the Host values that name this machine. The path check uses the constant-time
 * comparison, so timing does not show how much of a guessed token was right.
 */
#include "platform/shell/loopback_guard.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace mirun::platform::shell {

std::string random_page_token() {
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
    // The sizes must match first, as CRYPTO_memcmp reads the same count from both.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<std::string> loopback_hosts(uint16_t port) {
    return {fmt::format("127.0.0.1:{}", port), fmt::format("localhost:{}", port)};
}

std::optional<std::string_view> under_token(std::string_view target, std::string_view token) {
    if (target.empty() || target.front() != '/') return std::nullopt;
    target.remove_prefix(1);
    auto slash = target.find('/');
    if (slash == std::string_view::npos || !equal_secret(target.substr(0, slash), token)) return std::nullopt;
    // For token "ab", "/ab/x?y=1" gives "x?y=1".
    return target.substr(slash + 1);
}

}  // namespace mirun::platform::shell
