#pragma once
// Top-level windows and monitors of the desktop, and their pictures in memory. Each capture owns
// its own display connection, so it may be started on one thread and read on another. There is no
// zero-copy surface on this back end: pictures arrive as BGRA rows in memory.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::platform::window_capture {

struct WindowCandidate {
    std::string title;
    uint64_t handle = 0;
};
struct MonitorCandidate {
    std::string name;
    uint64_t handle = 0;
    uint32_t index = 0;
    int32_t x = 0, y = 0;
    int32_t width = 0, height = 0;
};
struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// Visible windows with a non-empty title, front first; an unreachable display gives an error.
std::expected<std::vector<WindowCandidate>, std::string> list_windows();
std::expected<std::vector<MonitorCandidate>, std::string> list_monitors();

class Capture {
  public:
    virtual ~Capture() = default;
    // The current picture, or none while the window is unmapped or gone.
    virtual std::expected<std::optional<base::VideoFrame>, std::string> grab() = 0;
    // The size the next grab reads, as far as the desktop knows it now (0 x 0 when gone).
    virtual std::pair<int32_t, int32_t> content_size() = 0;
    // The window's rectangle on the desktop, or the monitor's.
    virtual std::optional<Rect> rect() = 0;
    // Whether the mouse pointer is drawn into the pictures (it is by default); false when this
    // desktop cannot hand out the pointer's image, so it stays out.
    virtual bool set_cursor_shown(bool shown) = 0;
};

std::expected<std::unique_ptr<Capture>, std::string> capture_window(uint64_t handle);
std::expected<std::unique_ptr<Capture>, std::string> capture_monitor(const MonitorCandidate& monitor);
// The focused window, if the desktop names one.
std::optional<uint64_t> foreground_window();
std::optional<Rect> window_rect(uint64_t handle);

}  // namespace mirun::platform::window_capture
