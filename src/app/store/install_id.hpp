#pragma once
// The install id (32 hex digits) kept in the data folder's "install_id", and the random
// identifiers the program makes.
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app {

// A random UUID version 4 as 32 lower-case hex digits. Throws when the system's random source fails.
std::string new_uuid_v4_hex();
// The first 8 digits of a new UUID v4: a fresh user id.
std::string new_short_id();
// Text accepted as an identifier file's content: after trimming, exactly `digits` hex digits.
std::optional<std::string> accepted_id(std::string_view content, size_t digits);

// Reads one identifier file of the data folder; when it holds no accepted id, saves a new one
// from make(). Nothing without a data folder, or (with the warning fail_text) when saving fails.
std::optional<std::string> load_or_create_id_file(const char* file, size_t digits, std::string (*make)(),
                                                  const char* fail_text);

// Nothing without a data folder or when a new id cannot be saved.
std::optional<std::string> load_or_create_install_id();

}  // namespace mirun::app
