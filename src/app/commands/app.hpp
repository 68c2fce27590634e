#pragma once
// The update check's rules.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app::commands {

// "major.minor.patch" after trimming white space and every leading "v"; each part a decimal
// number that fits 32 bits, "+" allowed in front.
std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text);
// The service's "latest" (trimmed) when the body says so and it is newer than this program.
std::optional<std::string> newer_version(std::string_view body);
// What the update check answers, given the look-up of a newer version: "null" when there is none
// or the look-up threw, so the page always gets its one answer.
std::string update_check_answer(const std::function<std::optional<std::string>()>& find_newer);

}  // namespace mirun::app::commands
