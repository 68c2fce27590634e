#pragma once
// charbadge.json and avatar_image.json: the own badge and the last still picture used as avatar.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app {

struct LocalBadge {
    bool show = false;
    double size = 30.0;
    double off_x = 0.0;
    double off_y = 0.0;
    double border = 4.0;
    std::optional<std::string> img;
    bool operator==(const LocalBadge&) const = default;
};

// Compact, keys in record order, img null when absent.
std::string local_badge_json_text(const LocalBadge& badge);
// Any key order, unknown keys skipped, a repeated key refused; missing keys keep the defaults.
std::expected<LocalBadge, std::string> parse_local_badge(std::string_view text);

// None without a data folder, without a file, or (with a warning) when the file does not parse.
std::optional<LocalBadge> load_local_badge();
// The savers keep a file they could not use as ".bak" first; a failure is logged and returned.
std::expected<void, std::string> save_local_badge(const LocalBadge& badge);

std::expected<void, std::string> store_avatar_image(const std::string& data_url);
// The stored data URL, or none when it is missing, damaged or no image data URL.
std::optional<std::string> load_avatar_image();

}  // namespace mirun::app
