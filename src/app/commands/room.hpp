#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app::commands {

// Well above what the entry screen lets anyone type (20 and 30): these only stop a caller that
// goes around it, before the text is saved, announced to the room and uploaded.
inline constexpr size_t kMaxNameCodePoints = 64;
inline constexpr size_t kMaxTitleCodePoints = 128;

// A room code as the page typed it: trimmed and upper-cased, then exactly six of A-Z and 2-9.
std::optional<std::string> normalize_room_code(std::string_view typed);

}  // namespace mirun::app::commands
