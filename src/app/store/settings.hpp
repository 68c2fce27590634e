#pragma once
// The data folder, the arrangement and name-card records, and appearance.json.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/layers/canvas.hpp"
#include "app/layers/color.hpp"
#include "app/layers/layer.hpp"

namespace mirun::app {

// "Mirun" under LOCALAPPDATA when set, else under XDG_DATA_HOME (default ~/.local/share).
// Resolving never creates the folder.
std::optional<std::filesystem::path> data_dir();
std::optional<std::filesystem::path> appearance_path();
std::optional<std::filesystem::path> b_presets_path();
std::optional<std::filesystem::path> roombg_path();
std::optional<std::filesystem::path> charbadge_path();
std::optional<std::filesystem::path> avatar_image_path();

// The settings files are far smaller (a name-card picture included); a larger one is refused
// unread and kept aside before the next save.
inline constexpr size_t kMaxDataFileBytes = 1u << 20;
// A data file's text: nothing when it does not exist; an error text when it cannot be read, is
// not a regular file, is larger than max_bytes or is not UTF-8.
std::expected<std::optional<std::string>, std::string> read_data_file(const std::filesystem::path& path,
                                                                      size_t max_bytes = kMaxDataFileBytes);

// Replaces a data file by `text`, creating the data folder first. A file there that this run
// could not read (not UTF-8, larger than max_bytes, no regular file) or whose text `usable`
// rejects holds something the user had: it is kept as ".bak" first, and when that fails it is
// left as it is and nothing is written. A failure is logged as `failure` under `target` and
// returned as the text the page shows.
std::expected<void, std::string> replace_data_file(const std::filesystem::path& path, std::string_view text,
                                                   size_t max_bytes,
                                                   const std::function<bool(std::string_view)>& usable,
                                                   std::string_view target, std::string_view failure);

// The ranges the setting commands keep these values in; saved values are held to them at load.
inline constexpr uint32_t kMinPublishBitrateKbps = 500;
inline constexpr uint32_t kMaxPublishBitrateKbps = 20000;
inline constexpr float kMinVadThreshold = 0.01f;
inline constexpr float kMaxVadThreshold = 0.5f;
uint32_t clamp_publish_bitrate(uint32_t kbps);
float clamp_vad_threshold(float v);

// The settings of one arrangement (shared A or personal B).
struct ModeBSettings {
    float circle_size = 0.18f;
    float circle_gap = 0.03f;
    float border_width = 3.0f;
    MaskShape shape = MaskShape::circle;
    std::string template_name = "selfH";  // JSON key "template"
    bool show_self = false;
    bool arrange_on = false;
    bool style_set = false;
    bool operator==(const ModeBSettings&) const = default;
};

// The one style of every name card.
struct NamecardSettings {
    std::string timing = "always";
    float font_size = 32.0f;
    float offset_y = 20.0f;
    float outer_stroke = 8.0f;
    float inner_stroke = 4.0f;
    bool bold = true;
    bool title_bold = false;
    bool show_title = true;
    std::array<uint8_t, 3> name_color{255, 255, 255};
    std::array<uint8_t, 3> outer_color{255, 255, 255};
    std::array<uint8_t, 3> inner_color{17, 17, 17};
    bool name_bg = false;
    std::array<uint8_t, 3> name_bg_color{0, 0, 0};
    float name_bg_alpha = 0.6f;
    float name_bg_radius = 4.0f;
    bool name_bg_pill = false;
    float name_bg_width_pct = 100.0f;
    std::string font_family = "Yu Gothic UI";
    bool operator==(const NamecardSettings&) const = default;
};

// The ranges a name card's numbers are held in, set here or received from the room: twice the
// page's sliders (size 12-96, shift ±200, strokes 20, radius 100, width 200 %), so nothing the
// page offers is cut, short of cards whose drawing takes gigabytes.
inline constexpr float kNamecardFontSizeMin = 1, kNamecardFontSizeMax = 192;
inline constexpr float kNamecardOffsetMax = 400;
inline constexpr float kNamecardStrokeMax = 40;
inline constexpr float kNamecardRadiusMax = 200;
inline constexpr float kNamecardWidthPctMax = 400;
// Every number into its range; a value that is no number takes the range's lower end.
void clamp_namecard_ranges(NamecardSettings& s);

std::string modeb_settings_json_text(const ModeBSettings& s);
std::expected<ModeBSettings, std::string> parse_modeb_settings(std::string_view json_text);
std::string namecard_settings_json_text(const NamecardSettings& s);
std::expected<NamecardSettings, std::string> parse_namecard_settings(std::string_view json_text);

// appearance.json as read; an absent optional leaves the start value of the state.
struct PersistedSettings {
    ModeBSettings a;
    ModeBSettings b;
    std::optional<CanvasSize> canvas;
    std::optional<uint32_t> publish_fps;
    std::optional<uint32_t> publish_bitrate_kbps;
    std::optional<float> vad_threshold;
    std::optional<std::string> canvas_bg;
    std::optional<bool> virtual_camera;
    std::optional<uint32_t> output_fps;
    std::optional<std::string> arrange_mode;
};

std::expected<PersistedSettings, std::string> parse_persisted_settings(std::string_view json_text);
// The file as far as it can be used: a key whose value is of the wrong kind or out of its type is
// left at its start value (its text in `dropped`) while the other keys still count; a file that is
// no JSON object at all is an error.
struct PartialSettings {
    PersistedSettings settings;
    std::vector<std::string> dropped;
};
std::expected<PartialSettings, std::string> parse_persisted_settings_partly(std::string_view json_text);
// Nothing without a data folder, without a readable file, or (with a warning) for a bad file; a
// key that cannot be used costs that key only, with a warning.
std::optional<PersistedSettings> load_appearance();

// The ten values appearance.json keeps, as their cells hold them (the start values are the state's).
struct AppearanceValues {
    ModeBSettings a;
    ModeBSettings b;
    CanvasSize canvas{0, 0};
    uint32_t publish_fps = 0;
    uint32_t publish_bitrate_kbps = 0;
    float vad_threshold = 0;
    std::optional<Rgb> canvas_bg;
    bool virtual_camera = false;
    uint32_t output_fps = 0;
    std::optional<std::string> arrange_mode;
};

// Writes appearance.json, keeping a file it could not wholly use as ".bak" first; a failure is
// logged and returned.
std::expected<void, std::string> save_appearance(const AppearanceValues& values);
// The text save_appearance writes (exposed for the tests of its exact layout).
std::string appearance_json_text(const AppearanceValues& values);

}  // namespace mirun::app
