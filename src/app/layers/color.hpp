#pragma once
// Colours as the settings, layers and room messages carry them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace mirun::app {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

// "#rrggbb" (any number of leading '#') to R | G << 8 | B << 16. Never fails: a wrong length is
// black, a pair that is not two hex digits gives 0 for that channel only.
uint32_t parse_hex_color(std::string_view text);

inline Rgb unpack_rgb(uint32_t packed) {
    return {static_cast<uint8_t>(packed & 0xff), static_cast<uint8_t>((packed >> 8) & 0xff),
            static_cast<uint8_t>((packed >> 16) & 0xff)};
}
inline uint32_t pack_rgb(Rgb c) { return c.r | (uint32_t{c.g} << 8) | (uint32_t{c.b} << 16); }
inline std::array<uint8_t, 3> rgb_bytes(uint32_t packed) {
    Rgb c = unpack_rgb(packed);
    return {c.r, c.g, c.b};
}
// "#rrggbb" in lower case.
std::string format_hex_color(Rgb c);

}  // namespace mirun::app
