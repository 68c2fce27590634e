#pragma once
// Whole-file reads and writes for the data folder. Every writer goes through write_file_atomic:
// temporary file in the same folder, flush to disk, rename over the old file, one writer per path
// at a time, so a crash mid-write or two overlapping saves never leave a torn file. A path that is
// a symbolic link is written through to its target (the temporary file beside the target), so
// the link stays, and only when that target is a regular file: a link to anything else (a pipe, a
// device, a folder, nothing, a loop) fails the write and nothing is touched.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::base {

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Removes the temporary files write_file_atomic left in `dir` when its process was killed
// mid-write: only its own name pattern, only for processes no longer alive. Returns how many.
size_t remove_stale_temp_files(const std::filesystem::path& dir);
// Nothing when the file does not exist; an error text when it exists but cannot be read, is not a
// regular file (a directory, a pipe), or holds more than max_bytes (known before reading any).
std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                 size_t max_bytes = SIZE_MAX);
// Keeps a file that is about to be replaced though its content could not be used, as
// "<path>.bak": the text when it was read (the file stays where it is), else the file itself
// moved aside whole (one that could not be read, is no regular file, or is too large to read).
// A symbolic link's target is never moved: a regular file is copied to "<path>.bak" beside the
// link, and any other target fails with its reason.
std::expected<void, std::string> keep_as_backup(const std::filesystem::path& path,
                                                const std::optional<std::string>& text);

}  // namespace mirun::base
