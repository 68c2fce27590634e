#pragma once
// The rules for reading environment switches: a flag is on unless its value is exactly "0";
// an "exactly 1" switch is on only for the one character "1"; a "set" switch is on whenever the
// variable exists. Values that are not valid UTF-8 count as unset. Exact means a byte compare.
#include <optional>
#include <string>
#include <string_view>

namespace mirun::base::env {

std::optional<std::string> value(const char* name);  // unset or not UTF-8 -> nothing
bool flag(const char* name);                          // on unless exactly "0"
bool exactly_one(const char* name);                   // on only for exactly "1"
bool is_set(const char* name);                        // on when set to anything, "" included

// Trims leading and trailing Unicode white space (U+3000 included) from UTF-8 text.
std::string trim_unicode_space(std::string_view text);
bool is_valid_utf8(std::string_view text);

}  // namespace mirun::base::env
