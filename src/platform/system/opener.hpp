#pragma once
// Hands a folder or a web address to the desktop's opener (xdg-open): the program is looked up
// once by absolute path and started directly with the target as its one argument (no shell), not
// waited for.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::platform::system {

using Opener = std::function<std::expected<void, std::string>(const std::string& target)>;

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target);
// Only http:// and https:// addresses are handed on.
std::expected<void, std::string> open_url(const std::string& url);
// Tests watch what would be opened; an empty function restores the system opener.
void set_opener(Opener opener);

// The first executable regular file called `name` in the absolute folders of a PATH-style list;
// relative entries are skipped, so the working folder never decides which program runs.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// Starts `program` (an absolute path) with `arg`, reaped in the background.
std::expected<void, std::string> spawn_detached(const std::filesystem::path& program, const std::string& arg);

}  // namespace mirun::platform::system
