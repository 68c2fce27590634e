#pragma once
// Numbers read from system and configuration files: the whole text is the number, or there is none.
#include <charconv>
#include <cmath>
#include <concepts>
#include <optional>
#include <string_view>

namespace mirun::base {

// One leading '+' is accepted, as the files written by other programs carry it at times.
template <std::unsigned_integral T>
std::optional<T> parse_unsigned(std::string_view s, int base = 10) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

inline std::optional<double> parse_finite(std::string_view s) {
    double v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

}  // namespace mirun::base
