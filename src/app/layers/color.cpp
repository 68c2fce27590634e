#include "app/layers/color.hpp"

#include <fmt/format.h>

namespace mirun::app {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

uint32_t channel(std::string_view pair) {
    int hi = hex_digit(pair[0]), lo = hex_digit(pair[1]);
    return hi < 0 || lo < 0 ? 0 : static_cast<uint32_t>(hi * 16 + lo);
}

}  // namespace

uint32_t parse_hex_color(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    if (text.size() != 6) return 0;
    return channel(text.substr(0, 2)) | channel(text.substr(2, 2)) << 8 | channel(text.substr(4, 2)) << 16;
}

std::string format_hex_color(Rgb c) { return fmt::format("#{:02x}{:02x}{:02x}", c.r, c.g, c.b); }

}  // namespace mirun::app
