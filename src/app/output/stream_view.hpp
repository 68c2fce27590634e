#pragma once
// The stream view (a window over the stage showing the canvas, for window capture) and the
// transparent overlay, opened, placed, fed and closed by the compositor's ticks, on either path.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/native_view/native_view.hpp"

namespace mirun::render {
class GpuCompositor;
}

namespace mirun::app {

struct SharedState;
struct StreamViewRect;
using platform::native_view::ViewRect;

// The toast when the stream view could not be opened.
inline constexpr const char* kStreamModeFailedToast = "配信モードを開始できませんでした";

// The page's rectangle when set, else the canvas letterboxed and centred in the client area;
// nothing when a size is 0.
std::optional<ViewRect> stream_view_placement(const StreamViewRect& page, uint32_t client_w, uint32_t client_h,
                                              uint32_t canvas_w, uint32_t canvas_h);

struct StreamViews {
    std::unique_ptr<platform::native_view::NativeView> view;
    std::optional<ViewRect> view_placed;
    uint64_t view_clicks_seen = 0;
    bool armed = false;
    uint64_t present_failures = 0;  // frames the view could not be given, for the log's pacing

    std::unique_ptr<platform::native_view::NativeView> overlay;
    std::optional<ViewRect> overlay_placed;
    bool overlay_cleared = false;
    bool overlay_failed = false;
    std::optional<bool> overlay_enabled;  // its switch, read at the first tick
};

// The canvas both windows show, at its size.
struct ViewCanvasSize {
    uint32_t width = 0, height = 0;
};
void update_stream_view(SharedState& state, StreamViews& v, ViewCanvasSize canvas, bool in_session);
void update_stream_overlay(SharedState& state, StreamViews& v, ViewCanvasSize canvas);
// The tick's canvas into the open stream view and, with it, the overlay: read back from the GPU,
// or the CPU path's canvas (premultiplied B, G, R, A rows).
void present_stream_views(SharedState& state, StreamViews& v, render::GpuCompositor& gpu);
void present_stream_views(SharedState& state, StreamViews& v, std::span<const uint8_t> premultiplied,
                          uint32_t width, uint32_t height);
// Counts a frame that could not be presented; logs the 1st, 301st, 601st ... of them, since a
// failing read-back fails again on every tick.
void note_present_failure(StreamViews& v, std::string_view err);

}  // namespace mirun::app
