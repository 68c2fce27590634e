#pragma once
#include "app/net/cells/session_cells.hpp"
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>


namespace mirun::app::commands {

// Stop a caller that goes around the entry screen, before the text is saved, announced to the
// room and uploaded.
using app::kMaxNameCodePoints;
using app::kMaxTitleCodePoints;

// A room code as the page typed it: trimmed and upper-cased, then exactly six of A-Z and 2-9.
std::optional<std::string> normalize_room_code(std::string_view typed);

}  // namespace mirun::app::commands
