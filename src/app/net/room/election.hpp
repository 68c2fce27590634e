#pragma once
// The host succession rule that every client applies by itself.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::app::net {

// Smallest id in byte order after dropping empty ids and `exclude`; nothing when none is left.
std::optional<std::string> pick_next_host(std::vector<std::string> ids, std::string_view exclude);

// An id as timeline lines show it: its first 8 bytes when it is longer and the cut falls on a
// character boundary, else the whole id.
std::string timeline_short_id(std::string_view id);

}  // namespace mirun::app::net
