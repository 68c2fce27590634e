#pragma once
// Opens a file or folder in the desktop's file manager: the system opener started directly with
// the path as its one argument (no shell), not waited for.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace mirun::platform::system {

using Opener = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target);
// Tests watch what would be opened; an empty function restores the system opener.
void set_opener(Opener opener);

}  // namespace mirun::platform::system
