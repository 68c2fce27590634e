/*
 * Turns a window title or a monitor index into a running capture and then yields at most one
 * picture per call. Both start functions end in the same helper, which records the source's size.
 * grab_wgc_frame compares the live size with that record on each tick and hands out only pictures
 * that match it. Window choice, sorting and labels work on lists passed in, while the full-screen
 * check asks the desktop for the geometry at that moment.
 */
#include "capture/wgc.hpp"

#include <algorithm>

#include <glib.h>

#include "base/log.hpp"

namespace mirun::capture {
namespace {

namespace wc = platform::window_capture;
constexpr std::string_view kTarget = "mirun_capture::wgc";

// Takes ownership of the source, so the size is read before the move empties the pointer. A
// negative size is stored as 0; grab_wgc_frame then treats the first positive size as a resize.
std::expected<WgcCapture, std::string> start(std::unique_ptr<wc::Capture> source, WgcCapture::Kind kind,
                                             uint64_t handle) {
    WgcCapture c;
    c.kind = kind;
    c.handle = handle;
    c.started = std::chrono::steady_clock::now();
    auto [w, h] = source->content_size();
    c.pool_width = std::max(w, 0);
    c.pool_height = std::max(h, 0);
    c.source = std::move(source);
    base::log::info(kTarget, "WGC capture 開始 w={} h={}", w, h);
    return c;
}

}  // namespace

std::string lower_case(std::string_view text) {
    // Window titles are UTF-8 in any script: folded whole (so "STRASSE" finds "Straße"), after
    // bytes that are no UTF-8 have been replaced.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    // The -1 reads up to the terminating NUL, which the made-valid copy has and the string_view
    // may lack. Both GLib strings are freed only after `out` holds its own copy.
    gchar* folded = g_utf8_casefold(valid, -1);
    std::string out(folded);
    g_free(folded);
    g_free(valid);
    return out;
}

std::optional<wc::WindowCandidate> choose_window(const std::vector<wc::WindowCandidate>& windows,
                                                 std::string_view title) {
    // find() reports an empty string as present in any title, so without this check the first
    // window would be picked.
    if (title.empty()) return std::nullopt;
    const std::string want = lower_case(title);
    // Two passes, so that an exact title late in the list beats an earlier partial one: "Notepad"
    // skips "Untitled - Notepad" when a window "Notepad" follows.
    for (const auto& w : windows)
        if (lower_case(w.title) == want) return w;
    for (const auto& w : windows)
        if (lower_case(w.title).find(want) != std::string::npos) return w;
    return std::nullopt;
}

std::expected<WgcCapture, std::string> start_wgc_window_capture(std::string_view title) {
    if (title.empty()) return std::unexpected(std::string("window title is empty"));
    auto windows = wc::list_windows();
    if (!windows) return std::unexpected(windows.error());
    auto chosen = choose_window(*windows, title);
    if (!chosen) return std::unexpected(fmt::format("タイトル {} のウィンドウが無い", title));
    auto source = wc::capture_window(chosen->handle);
    if (!source) return std::unexpected(fmt::format("CreateForWindow: {}", source.error()));
    base::log::info(kTarget, "WGC window capture title={}", chosen->title);
    return start(std::move(*source), WgcCapture::Kind::window, chosen->handle);
}

// The index is the 0-based position in the list as fetched by this call; monitor_labels prints
// each monitor's own index plus 1.
std::expected<WgcCapture, std::string> start_wgc_monitor_capture(uint32_t index) {
    auto monitors = wc::list_monitors();
    if (!monitors) return std::unexpected(monitors.error());
    if (index >= monitors->size()) return std::unexpected(fmt::format("monitor {} が無い", index));
    const auto& m = (*monitors)[index];
    auto source = wc::capture_monitor(m);
    if (!source) return std::unexpected(fmt::format("CreateForMonitor: {}", source.error()));
    return start(std::move(*source), WgcCapture::Kind::monitor, m.handle);
}

bool set_cursor_capture(WgcCapture& c, bool enabled) {
    if (c.source && c.source->set_cursor_shown(enabled)) return true;
    base::log::warn(kTarget, "SetIsCursorCaptureEnabled 失敗（この OS では非対応の可能性） e={} enabled={}",
                    c.source ? "the display offers no pointer image (XFixes)" : "no capture", enabled);
    return false;
}

std::expected<std::optional<base::VideoFrame>, std::string> grab_wgc_frame(WgcCapture& c) {
    if (!c.source) return std::optional<base::VideoFrame>{};
    auto [w, h] = c.source->content_size();
    // The recorded size stays as it was, so a source that returns at its former size resumes
    // without a skipped tick.
    if (w <= 0 || h <= 0) return std::optional<base::VideoFrame>{};
    if (w != c.pool_width || h != c.pool_height) {
        base::log::info(kTarget, "WGC サイズ変更 from=({}, {}) to=({}, {})", c.pool_width, c.pool_height, w,
                        h);
        c.pool_width = w;
        c.pool_height = h;
        // A resize also moves last_frame on, although this tick returns no picture.
        c.last_frame = std::chrono::steady_clock::now();
        return std::optional<base::VideoFrame>{};
    }
    auto f = c.source->grab();
    if (!f) return std::unexpected(f.error());
    if (!*f) return std::optional<base::VideoFrame>{};
    // A resize between the size check and the read: the next tick starts at the new size.
    if (static_cast<int32_t>((*f)->width) != c.pool_width ||
        static_cast<int32_t>((*f)->height) != c.pool_height)
        return std::optional<base::VideoFrame>{};
    c.last_frame = std::chrono::steady_clock::now();
    return f;
}

bool covers(const wc::Rect& w, const wc::Rect& m) {
    return w.left <= m.left && w.top <= m.top && w.right >= m.right && w.bottom >= m.bottom;
}

bool is_fullscreen_window(uint64_t window, bool same_monitor_only, const wc::Rect* monitor) {
    if (window == 0) return false;
    auto r = wc::window_rect(window);
    if (!r) return false;
    auto monitors = wc::list_monitors();
    if (!monitors) return false;
    // The window's monitor is the one holding its centre.
    const int32_t cx = (r->left + r->right) / 2, cy = (r->top + r->bottom) / 2;
    for (const auto& m : *monitors) {
        wc::Rect mr{m.x, m.y, m.x + m.width, m.y + m.height};
        // Right and bottom edges are exclusive, so with monitors side by side at x = 1920 a centre
        // of exactly 1920 belongs to the right one.
        if (cx < mr.left || cx >= mr.right || cy < mr.top || cy >= mr.bottom) continue;
        if (mr.right <= mr.left || mr.bottom <= mr.top) return false;
        // Monitors are compared by rectangle, not by handle. With a null `monitor` the restriction
        // does not apply.
        if (same_monitor_only && monitor &&
            (monitor->left != mr.left || monitor->top != mr.top || monitor->right != mr.right ||
             monitor->bottom != mr.bottom))
            return false;
        return covers(*r, mr);
    }
    return false;
}

std::vector<std::string> window_titles_sorted(std::vector<wc::WindowCandidate> windows) {
    std::vector<std::pair<std::string, std::string>> keyed;
    // std::move is only a cast here: the title is moved when the pair is built, after lower_case
    // has read it.
    for (auto& w : windows) keyed.emplace_back(lower_case(w.title), std::move(w.title));
    // Pairs compare the folded key first and the original title second, so "Alpha" comes before
    // "alpha".
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::string> out;
    for (auto& [k, t] : keyed) out.push_back(std::move(t));
    return out;
}

std::vector<std::string> monitor_labels(const std::vector<wc::MonitorCandidate>& monitors) {
    std::vector<std::string> out;
    for (const auto& m : monitors)
        out.push_back(fmt::format("{}: {}x{} ({})", m.index + 1, m.width, m.height, m.name));
    return out;
}

}  // namespace mirun::capture
