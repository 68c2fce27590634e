/*
 * Works out which part of each peer's picture the local layers show, reports it when it has moved
 * enough, and takes in the same reports from others. On the way out, the loop turns layers into
 * reports under the layers lock, DispsizeMemory picks those that are due, and they are sent after
 * the lock is released. On the way in, a usable part is stored in the sender's peer record and,
 * under the compose lock, may lead to a new crop.
 */
#include "app/layout/display_size.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/layout/app_messages.hpp"
#include "app/layout/compose_lock.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"

namespace mirun::app::layout {

namespace asio = boost::asio;

namespace {

// Received layer values are kept as they came: a value that is not a number clamps to `lo`.
float clamp_or(float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

}  // namespace

// The trims run top, bottom, left, right. Zoom and pan work in the trimmed area's own 0 to 1
// coordinates, which the last step maps back to the full picture.
NormRect visible_rect_of_peer_layer(const LayerState& l, CanvasSize canvas) {
    const float lo_x = clamp_or(l.trim[2], 0, 0.45f), lo_y = clamp_or(l.trim[0], 0, 0.45f);
    const float vx = std::fmax(1.f - lo_x - clamp_or(l.trim[3], 0, 0.45f), 0.01f);
    const float vy = std::fmax(1.f - lo_y - clamp_or(l.trim[1], 0, 0.45f), 0.01f);
    float ex = 0.5f, ey = 0.5f;
    if (l.mask != MaskShape::none && l.src_w != 0 && l.src_h != 0) {
        // Dividing the received size by the crop's share restores the full picture's size: 640
        // pixels at a share of 0.5 stand for 1280.
        const float a = (float(l.src_w) / std::fmax(l.src_rect[2], 0.0001f) * vx) /
                        (float(l.src_h) / std::fmax(l.src_rect[3], 0.0001f) * vy);
        const float f = l.mask == MaskShape::rect169
                            ? 1.7777778f
                            : std::fmax(l.rect.w * float(canvas.width), 1.f) / std::fmax(l.rect.h * float(canvas.height), 1.f);
        // A picture wider than its frame loses its sides, a taller one its top and bottom. 1280 x
        // 720 in a square frame gives 0.5625 * 0.5 = 0.28125 to each side of the centre.
        if (a > f) ex = f / a * 0.5f;
        else if (a < f) ey = a / f * 0.5f;
    }
    // fmax returns the other operand for a NaN, so such a zoom becomes 0.05; the extents then pass
    // the edges and clamp to the whole picture.
    const float zoom = std::fmax(l.avatar_scale, 0.05f);
    ex /= zoom;
    ey /= zoom;
    const float cx = l.avatar_offset[0] + 0.5f, cy = l.avatar_offset[1] + 0.5f;
    const float lo2x = clamp_or(cx - ex, 0, 1), lo2y = clamp_or(cy - ey, 0, 1);
    const float hi2x = clamp_or(cx + ex, 0, 1), hi2y = clamp_or(cy + ey, 0, 1);
    return NormRect{lo_x + vx * lo2x, lo_y + vy * lo2y, std::fmax((hi2x - lo2x) * vx, 0.f),
                    std::fmax((hi2y - lo2y) * vy, 0.f)};
}

std::optional<DispsizeReport> reported_layer_entry(const LayerState& l, CanvasSize canvas) {
    auto peer = peer_user_id(l);
    if (!peer || peer->empty()) return std::nullopt;
    double w = 64, h = 64;
    if (l.visible) {
        const float zoom = std::fmax(l.avatar_scale, 1.f);
        w = double(l.rect.w * float(canvas.width) * zoom);
        h = double(l.rect.h * float(canvas.height) * zoom);
        // The negated comparison also catches NaN, and isfinite catches a float product that
        // overflowed to infinity.
        if (!(w >= 1 && h >= 1) || !std::isfinite(w) || !std::isfinite(h)) return std::nullopt;
    }
    return DispsizeReport{std::move(*peer), std::round(w), std::round(h), visible_rect_of_peer_layer(l, canvas)};
}

nlohmann::json dispsize_message(const DispsizeReport& r) {
    return {{"type", "dispsize"}, {"w", r.w}, {"h", r.h}, {"rect", {r.rect.x, r.rect.y, r.rect.w, r.rect.h}}};
}

std::vector<DispsizeReport> DispsizeMemory::take_due(const std::vector<DispsizeReport>& reports) {
    std::vector<DispsizeReport> due;
    std::lock_guard lock(mutex_);
    for (const auto& r : reports) {
        auto it = last_.find(r.peer);
        bool send = it == last_.end();
        if (!send) {
            const DispsizeReport& o = it->second;
            // Differences are taken from the last report recorded, not the last one seen, so slow
            // drift adds up: steps of 0.015 are due at the second step.
            const auto moved = [](float a, float b) { return std::fabs(a - b) > 0.02f; };
            send = moved(r.rect.x, o.rect.x) || moved(r.rect.y, o.rect.y) || moved(r.rect.w, o.rect.w) ||
                   moved(r.rect.h, o.rect.h) || std::fabs(r.h - o.h) / std::max(o.h, 1.0) >= 0.15 ||
                   std::fabs(r.w - o.w) / std::max(o.w, 1.0) >= 0.15;
        }
        if (!send) continue;
        last_[r.peer] = r;
        due.push_back(r);
    }
    return due;
}

void on_dispsize(SharedState& st, const std::string& from, double w, double h, const std::optional<signal::Rect>& rect) {
    if (is_self(st, from)) return;
    bool changed = false;
    {
        // This lock ends with the block, before union_of_reported_rects goes through the same peer
        // records.
        auto peers = st.session.peers.lock();
        PeerInfo& info = (*peers)[from];
        if (const auto part = rect ? part_of_picture(*rect) : std::nullopt) {
            info.dispsize.rect = part;
            changed = true;
        }
    }
    if (rect)
        base::log::debug("mirun_app::layout_sync", "dispsize 控え更新 from={} w={} h={} rect=[{}, {}, {}, {}]", from, w, h,
                         (*rect)[0], (*rect)[1], (*rect)[2], (*rect)[3]);
    else
        base::log::debug("mirun_app::layout_sync", "dispsize 控え更新 from={} w={} h={} rect=None", from, w, h);
    if (!changed || !st.layout.compose_locked.load()) return;
    const auto cur = st.layout.compose_crop.lock()->crop;
    // Without a crop the whole picture is already being sent, so there is nothing to widen.
    if (!cur) return;
    const auto u = union_of_reported_rects(st);
    if (!u) return;
    // The slack of 0.0001 keeps float rounding from counting as a part outside the crop.
    const bool inside = u->x + 0.0001f >= cur->x && u->y + 0.0001f >= cur->y &&
                        cur->x + cur->w >= u->x + u->w - 0.0001f && cur->y + cur->h >= u->y + u->h - 0.0001f;
    if (!inside) update_compose_crop(st);
}

void DispsizeMemory::forget(const std::string& peer) {
    std::lock_guard lock(mutex_);
    // Otherwise a returning peer shown exactly as before would count as unmoved and get no report.
    last_.erase(peer);
}

asio::awaitable<void> send_dispsize_loop(std::shared_ptr<SharedState> state, rtc::Rtc rtc,
                                         std::shared_ptr<DispsizeMemory> memory,
                                         base::Channel<std::monostate>::Receiver stop,
                                         std::chrono::milliseconds interval) {
    auto ex = co_await asio::this_coro::executor;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        if (stop.is_finished()) co_return;
        std::vector<DispsizeReport> reports;
        {
            const CanvasSize canvas = canvas_size();
            auto layers = state->layers.lock();
            for (const auto& l : *layers)
                if (auto r = reported_layer_entry(l, canvas)) reports.push_back(std::move(*r));
        }
        for (const auto& r : memory->take_due(reports)) {
            const auto message = dispsize_message(r);
            if (rtc.send_signal_json(r.peer, message)) continue;
            if (auto client = *state->session.signal.lock()) (void)client->send_json_to(r.peer, message);
        }
        // Missed ticks are skipped, not caught up.
        next += interval;
        // If a pass due at 0 ms ends at 6000 ms with a 2500 ms interval, the next one is at 8500
        // ms, not at once.
        if (const auto now = std::chrono::steady_clock::now(); next <= now) next = now + interval;
        // The stop signal's end cancels the wait.
        auto timer = std::make_shared<asio::steady_timer>(ex, next);
        // The callback holds the timer weakly and posts the cancel to the executor, since an asio
        // timer must not be used from two threads at once.
        std::weak_ptr<asio::steady_timer> weak = timer;
        stop.set_notify([weak, ex] {
            asio::post(ex, [weak] {
                if (auto t = weak.lock()) t->cancel();
            });
        });
        // Checked again because the stop may have come before the callback was set, which would
        // leave a full interval to wait out. as_tuple returns the cancellation as a value instead
        // of throwing, and the loop top then ends the task.
        if (!stop.is_finished()) co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        stop.set_notify(nullptr);
    }
}

}  // namespace mirun::app::layout
