#pragma once
// The entry screen's last values, kept in entry.json of the data folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app {

struct EntryConfig {
    std::string name;
    std::string title;
    std::string room;
    bool bg_on = false;
    std::string bg_c1 = "#7c6aff";
    std::string bg_c2 = "#6affd4";
    bool bg_grad = true;
    uint8_t bg_dir = 1;
    bool operator==(const EntryConfig&) const = default;
};

std::optional<std::filesystem::path> entry_config_path();
// The stored record (defaults for a missing file, and with one warning for a damaged one), then
// MIRUN_NAME / MIRUN_ROOM for an empty name / room. Never fails.
EntryConfig get_entry_config();
// Writes entry.json; a failure is logged only.
// Keeps a file it could not use as ".bak" first; a failure is logged and returned.
std::expected<void, std::string> save_entry_config(const EntryConfig& config);

// Compact JSON with the eight keys in order (the command's answer).
std::string entry_config_json(const EntryConfig& config);
// The file's text: two-space pretty JSON without a final newline.
std::string entry_config_file_text(const EntryConfig& config);
// The record of a file's text, or why it is not exactly one valid object.
std::expected<EntryConfig, std::string> parse_entry_config(std::string_view text);

}  // namespace mirun::app
