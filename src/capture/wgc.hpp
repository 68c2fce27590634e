#pragma once
// Window and monitor capture: a top-level window chosen by its title or a monitor by its index
// becomes a stream of BGRA pictures, pulled once per compositor tick. Pictures come into memory;
// this desktop offers no shared surface to hand over.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/video_frame.hpp"
#include "platform/window_capture/window_capture.hpp"

namespace mirun::capture {

struct WgcCapture {
    enum class Kind { window = 0, monitor = 1 };
    Kind kind = Kind::window;
    uint64_t handle = 0;
    std::chrono::steady_clock::time_point started;
    std::optional<std::chrono::steady_clock::time_point> last_frame;
    int32_t pool_width = 0, pool_height = 0;
    std::unique_ptr<platform::window_capture::Capture> source;
};

// The window a title picks: the first whose title equals it, else the first whose title contains
// it, both ignoring case; an empty title picks nothing.
std::optional<platform::window_capture::WindowCandidate> choose_window(
    const std::vector<platform::window_capture::WindowCandidate>& windows, std::string_view title);
// The text case-folded for comparing, whatever its script.
std::string lower_case(std::string_view text);

// Fails with "タイトル {} のウィンドウが無い", and with "window title is empty" for an empty title.
std::expected<WgcCapture, std::string> start_wgc_window_capture(std::string_view title);
// Fails with "monitor {} が無い".
std::expected<WgcCapture, std::string> start_wgc_monitor_capture(uint32_t index);
// Draws the mouse pointer into the pictures or leaves it out; false when it cannot be applied.
bool set_cursor_capture(WgcCapture& capture, bool enabled);
// None when there is no new picture: also for the tick in which the size changed, after which
// pictures come at the new size.
std::expected<std::optional<base::VideoFrame>, std::string> grab_wgc_frame(WgcCapture& capture);
// Whether the window covers its monitor; with `same_monitor_only`, only the given monitor counts.
bool is_fullscreen_window(uint64_t window, bool same_monitor_only,
                          const platform::window_capture::Rect* monitor);
bool covers(const platform::window_capture::Rect& window, const platform::window_capture::Rect& monitor);

// The list commands' texts: titles sorted by their lower-case forms, and "i: WxH (name)" labels.
std::vector<std::string> window_titles_sorted(std::vector<platform::window_capture::WindowCandidate> windows);
std::vector<std::string> monitor_labels(
    const std::vector<platform::window_capture::MonitorCandidate>& monitors);

}  // namespace mirun::capture
