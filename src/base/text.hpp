#pragma once
// Texts quoted back to whoever sent them.
#include <cstddef>
#include <string>
#include <string_view>

namespace mirun::base {

inline constexpr size_t kEchoCodePoints = 64;

// Code points of UTF-8 text (bytes that begin a sequence).
size_t code_points(std::string_view text);

// The first `limit` code points of UTF-8 text (never half a sequence).
std::string_view prefix_code_points(std::string_view text, size_t limit);

// A value quoted in an error text: its first kEchoCodePoints code points (never half a UTF-8
// sequence), then "…" when anything was cut. A refused argument can be megabytes long.
std::string echo_prefix(std::string_view text);

}  // namespace mirun::base
