/*
 * Keeps two native windows in step with the compositor's ticks: the stream view, which follows
 * stream_mode during a session, and the overlay, which depends on its own switch and not on the
 * session. Both share one placement and are sent a rectangle when it differs from the last one
 * posted. The canvas goes to both while the view is open; without a view the overlay is cleared
 * instead. That choice reads v.view, so update_stream_overlay sees a view closed in the same tick
 * only if it runs after update_stream_view.
 */
#include "app/output/stream_view.hpp"

#include "app/config/config.hpp"
#include "app/diag/stats.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "render/gpu_compositor.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::stream_view";
// A failing present fails again on every tick; one line per this many keeps the log readable.
constexpr uint64_t kPresentFailureLogEvery = 300;
namespace nv = platform::native_view;

// Where a view goes on the screen: its place in the main window's client area, moved by the
// area's origin; nothing while the main window cannot be read.
std::optional<ViewRect> screen_placement(SharedState& state, uint32_t canvas_w, uint32_t canvas_h) {
    const auto area = nv::client_area(state.compose.main_window_handle.load());
    if (!area) return std::nullopt;
    auto rect = stream_view_placement(state.compose.stream_view_rect.snapshot(), area->width, area->height, canvas_w, canvas_h);
    if (!rect) return std::nullopt;
    return ViewRect{rect->x + area->screen_x, rect->y + area->screen_y, rect->w, rect->h};
}

void close_view(SharedState& state, StreamViews& v) {
    // Callers may come here on every tick; the flag and the log line change only when a view was
    // really open.
    if (!v.view) return;
    v.view.reset();
    v.view_placed.reset();
    state.compose.stream_view_open.store(false);
    base::log::info(kTarget, "stream view: closed");
}

}  // namespace

std::optional<ViewRect> stream_view_placement(const StreamViewRect& page, uint32_t cw, uint32_t ch, uint32_t W,
                                              uint32_t H) {
    // The page's rectangle is used as it stands, without fitting the canvas shape. One with a zero
    // side falls through to the letterbox.
    if (page.set && page.w > 0 && page.h > 0)
        return ViewRect{page.x, page.y, static_cast<int32_t>(page.w), static_cast<int32_t>(page.h)};
    if (cw == 0 || ch == 0 || W == 0 || H == 0) return std::nullopt;
    uint64_t w, h;
    // Compares the client height with the height the canvas would need at full client width. For a
    // 1280x720 canvas, a 2000x500 area needs 1125, so the height limits and the result is 888x500
    // at x=556. A 1000x1000 area needs 562, so the width limits and y=219. The 64-bit products
    // cannot overflow.
    if (uint64_t{ch} < uint64_t{cw} * H / W) {
        h = ch;
        w = uint64_t{ch} * W / H;
    } else {
        w = cw;
        h = uint64_t{cw} * H / W;
    }
    return ViewRect{static_cast<int32_t>((cw - w) / 2), static_cast<int32_t>((ch - h) / 2), static_cast<int32_t>(w),
                    static_cast<int32_t>(h)};
}

void update_stream_view(SharedState& state, StreamViews& v, ViewCanvasSize canvas, bool in_session) {
    if (!in_session) {
        // Disarming lets the forced mode take effect again when the next session starts.
        v.armed = false;
        state.compose.stream_mode.store(false);
        *state.compose.stream_mode_saved.lock() = std::nullopt;
        close_view(state, v);
        return;
    }
    if (!v.armed) {
        v.armed = true;
        // Applied once per session, so a mode switched off later in that session is not forced
        // back on.
        if (config::stream_mode_forced()) state.compose.stream_mode.store(true);
    }
    const uint64_t main = state.compose.main_window_handle.load();
    if (main == 0) return;
    if (!state.compose.stream_mode.load()) {
        close_view(state, v);
        return;
    }
    if (!v.view) {
        auto made = nv::NativeView::create(main, std::nullopt, canvas.width, canvas.height);
        if (!made) {
            base::log::warn(kTarget, "stream view: open failed: {}", made.error());
            *state.toast.lock() = kStreamModeFailedToast;
            // Without this the next tick would try again and raise the toast again.
            state.compose.stream_mode.store(false);
            return;
        }
        v.view = std::move(*made);
        v.view_placed.reset();
        // A count left from an earlier window would hide clicks in the new one until its own count
        // had passed it.
        v.view_clicks_seen = 0;
        state.compose.stream_view_open.store(true);
        base::log::info(kTarget, "stream view: opened w={} h={}", canvas.width, canvas.height);
    }
    // The window is made on its own thread; a making that failed is reported here.
    if (auto failed = v.view->failure()) {
        base::log::warn(kTarget, "stream view: open failed: {}", *failed);
        *state.toast.lock() = kStreamModeFailedToast;
        state.compose.stream_mode.store(false);
        close_view(state, v);
        return;
    }
    // The view is a window of its own: it follows the main window when that moves.
    if (auto screen = screen_placement(state, canvas.width, canvas.height); !screen) {
        // Forgetting the place makes the rectangle go out again once the main window can be read,
        // even if it has not moved.
        v.view_placed.reset();
    } else if (screen != v.view_placed) {
        v.view->post_rect(*screen);
        v.view_placed = screen;
    }
    const uint64_t clicks = v.view->clicks();
    // Adds only the growth since the last tick: with 3 seen and 5 now, 2 are added.
    if (clicks > v.view_clicks_seen) state.compose.stream_view_clicks.fetch_add(clicks - v.view_clicks_seen);
    v.view_clicks_seen = clicks;
}

void update_stream_overlay(SharedState& state, StreamViews& v, ViewCanvasSize canvas) {
    const uint64_t main = state.compose.main_window_handle.load();
    if (!v.overlay_enabled) v.overlay_enabled = config::stream_overlay_enabled();
    if (!*v.overlay_enabled || v.overlay_failed || main == 0) return;
    if (!v.overlay) {
        auto made = nv::NativeView::create(main, stream_mode_window_name(), canvas.width, canvas.height);
        if (!made) {
            base::log::warn(kTarget, "stream overlay: open failed: {}", made.error());
            // Nothing here resets this flag, so one failure ends the attempts for this
            // StreamViews, whereas the view can be asked for again through stream_mode.
            v.overlay_failed = true;
            return;
        }
        v.overlay = std::move(*made);
        v.overlay_placed.reset();
        v.overlay_cleared = false;
        base::log::info(kTarget, "stream overlay: opened w={} h={}", canvas.width, canvas.height);
    }
    if (auto failed = v.overlay->failure()) {
        base::log::warn(kTarget, "stream overlay: open failed: {}", *failed);
        v.overlay.reset();
        v.overlay_failed = true;
        return;
    }
    if (auto screen = screen_placement(state, canvas.width, canvas.height); !screen) {
        v.overlay_placed.reset();
    } else if (screen != v.overlay_placed) {
        v.overlay->post_rect(*screen);
        v.overlay_placed = screen;
        // A moved overlay is cleared again at its new place when no view is feeding it.
        v.overlay_cleared = false;
    }
    // The flag takes the call's result, so a clear that did not succeed is repeated on the next
    // tick.
    if (!v.view && !v.overlay_cleared) v.overlay_cleared = v.overlay->present_clear();
}

void present_stream_views(SharedState& state, StreamViews& v, render::GpuCompositor& gpu) {
    // Leaves before the GPU read-back, which is wasted work while no view is open.
    if (!v.view) return;
    auto frame = gpu.readback_vcam_frame();
    if (!frame) {
        note_present_failure(v, frame.error());
        return;
    }
    present_stream_views(state, v, frame->data, frame->width, frame->height);
}

void present_stream_views(SharedState& state, StreamViews& v, std::span<const uint8_t> premultiplied,
                          uint32_t width, uint32_t height) {
    if (!v.view) return;
    if (v.view->present(premultiplied, width, height)) {
        state.compose.stream_view_presents.fetch_add(1);
        diag_count_present();
    }
    // Tried even when the view refused the frame, since each window reports its own result.
    if (v.overlay && v.overlay->present(premultiplied, width, height)) {
        state.compose.stream_overlay_presents.fetch_add(1);
        // The overlay now holds a picture, which has to be cleared once the view closes.
        v.overlay_cleared = false;
    }
}

void note_present_failure(StreamViews& v, std::string_view err) {
    // Tested before the increment, so the very first failure is logged, with n=0. Closing the view
    // leaves the count as it is, and a reopened one continues the same pacing.
    if (v.present_failures % kPresentFailureLogEvery == 0)
        base::log::warn(kTarget, "native view: present failed err={} n={}", err, v.present_failures);
    ++v.present_failures;
}

}  // namespace mirun::app
