#pragma once
// What keeps the program's loopback servers (the page bridge, the preview) to the pages they were
// meant for: a random per-run token that leads every path, and a Host header that names the
// loopback address itself, so a page of another site that reaches 127.0.0.1 through a rebinding
// name is refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::platform::shell {

// 48 hex digits from the system's random source; empty when it has none.
std::string random_page_token();
// Compares in time independent of where the texts differ.
bool equal_secret(std::string_view a, std::string_view b);
// The Host values a page of this machine sends to a loopback server on `port`.
std::vector<std::string> loopback_hosts(uint16_t port);
// What follows "/<token>/" in a request target (query included), or nothing when the target is
// not under the token.
std::optional<std::string_view> under_token(std::string_view target, std::string_view token);

}  // namespace mirun::platform::shell
