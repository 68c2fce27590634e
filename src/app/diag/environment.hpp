#pragma once
// The process-wide environment lines ("GPU: ...", "送信: ...") that session logs and reports carry,
// in the order their keys were first set.
#include <string>
#include <string_view>
#include <vector>

namespace mirun::app {

// Sets (or replaces in place) the line for `key`; the value is redacted and logged.
void set_env_info(std::string_view key, std::string value);
std::vector<std::string> env_info_lines();
// Drops every line but the one for `key`.
void keep_only_env_info(std::string_view key);

}  // namespace mirun::app
