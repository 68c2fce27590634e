/*
 * Builds the service's WebSocket and HTTP addresses and makes short random ids. The base comes
 * from the environment or a built-in default and passes through the config unchanged until
 * signal_ws_url swaps its scheme and appends room and query.
 */
#include "signal/url.hpp"

#include <openssl/rand.h>

#include <array>
#include <random>

#include "base/env.hpp"

namespace mirun::signal {

std::string signal_base() {
    if (auto v = base::env::value("MIRUN_SIGNAL_BASE")) return *v;
    return std::string(kBuiltinSignalBase);
}

SignalConfig make_signal_config(std::string_view room, std::string user_id) {
    SignalConfig c;
    c.base = signal_base();
    c.room = std::string(room);
    c.user_id = std::move(user_id);
    c.debug = base::env::exactly_one("MIRUN_NO_ANALYTICS");
    return c;
}

bool is_room_code(std::string_view room) {
    if (room.size() != 6) return false;
    for (char ch : room) {
        // 0 and 1 are left out of the digits, while all capital letters are allowed.
        if (!((ch >= 'A' && ch <= 'Z') || (ch >= '2' && ch <= '9'))) return false;
    }
    return true;
}

namespace {
void replace_first(std::string& s, std::string_view from, std::string_view to) {
    auto pos = s.find(from);
    if (pos != std::string::npos) s.replace(pos, from.size(), to);
}
}  // namespace

std::optional<std::string> signal_ws_url(const SignalConfig& c) {
    if (!is_room_code(c.room)) return std::nullopt;
    std::string url = c.base;
    replace_first(url, "https://", "wss://");
    replace_first(url, "http://", "ws://");
    url += "/ws/" + c.room + "?userId=" + c.user_id + "&client=" + c.client;
    if (c.vid) url += "&vid=" + *c.vid;
    if (c.debug) url += "&debug=1";
    return url;
}

std::string service_url(std::string_view base, std::string_view path) {
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base) + std::string(path);
}

std::string new_short_id() {
    std::array<unsigned char, 4> bytes{};
    // Any result but 1 means the bytes can't be used, so all four are drawn again.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        std::random_device rd;  // the system's random source as well
        for (auto& b : bytes) b = static_cast<unsigned char>(rd());
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    for (auto b : bytes) {
        // High half first, which gives two digits for each byte: 0x0a becomes "0a", and four bytes
        // make eight characters.
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

}  // namespace mirun::signal
