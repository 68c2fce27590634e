#pragma once
// The canvas size: fixed once per run, from the saved setting, else MIRUN_CANVAS ("WxH"), else
// 1280x720. Sizes the program cannot compose are refused with a warning and the default is used,
// so every canvas-sized buffer (hit mask, preview packing) stays within what readers expect.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirun::app {

struct CanvasSize {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const CanvasSize&) const = default;
};

inline constexpr CanvasSize kDefaultCanvasSize{1280, 720};
inline constexpr CanvasSize kMinCanvasSize{640, 360};
inline constexpr CanvasSize kMaxCanvasSize{7680, 4320};

// "WxH" split at the first lower-case x; each side trimmed, an optional '+', then digits.
std::optional<CanvasSize> parse_canvas_text(std::string_view text);
bool canvas_size_supported(CanvasSize size);
// The size a run uses for a saved size (when any) and the MIRUN_CANVAS value (when set);
// logs a warning when the chosen size is out of range.
CanvasSize resolve_canvas_size(std::optional<CanvasSize> saved, std::optional<std::string_view> env_text);

// Fixes the process-wide size; only the first of init_canvas_size / canvas_size decides.
void init_canvas_size(std::optional<CanvasSize> saved, const std::optional<std::string>& env_text);
CanvasSize canvas_size();

}  // namespace mirun::app
