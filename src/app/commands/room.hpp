#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app::commands {

// A room code as the page typed it: trimmed and upper-cased, then exactly six of A-Z and 2-9.
std::optional<std::string> normalize_room_code(std::string_view typed);

}  // namespace mirun::app::commands
