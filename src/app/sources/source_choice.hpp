#pragma once
// The page's source choices, parsed into the selected source and the game-screen source.
#include "app/sources/cells/capture_cells.hpp"
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


namespace mirun::app::sources {

// Unsigned decimal with an optional leading "+"; anything else, or overflow, is 0.
uint32_t parse_source_index(const std::optional<std::string>& value);
// "off", "monitor", "camera", "window", "spout" (with a non-empty name); anything else is none.
CaptureSource parse_capture_source(std::string_view kind, const std::optional<std::string>& value);
// "window", "camera", "monitor"; anything else, "spout" and "off" included, is none.
GameSource parse_game_source(std::string_view kind, const std::optional<std::string>& value);

}  // namespace mirun::app::sources
