#pragma once
// Whole-file reads and writes for the data folder. Every writer goes through write_file_atomic:
// temporary file in the same folder, flush to disk, rename over the old file, one writer per path
// at a time, so a crash mid-write or two overlapping saves never leave a torn file.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::base {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Nothing when the file does not exist; an error text when it exists but cannot be read.
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path);

}  // namespace mirun::base
