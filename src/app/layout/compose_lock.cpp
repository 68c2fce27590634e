/*
 * Runs the compose lock and the source rectangles that go with it. The host's toggle and a
 * received "composelock" both end in set_compose_lock, which switches stream mode and then renews
 * or clears the crop. The crop is the area that covers what the peers report as their display
 * rectangles; broadcast_compose_crop stores it and tells the room. In the other direction,
 * apply_srcrect takes a peer's announced rectangle and puts it on that peer's layer.
 */
#include "app/layout/compose_lock.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/layout/app_messages.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/placement.hpp"
#include "app/layout/room_out.hpp"
#include "app/layout/style_props.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

nlohmann::json rect_json(const NormRect& r) {
    return nlohmann::json::array({f32_number(r.x), f32_number(r.y), f32_number(r.w), f32_number(r.h)});
}

std::string rect_text(const signal::Rect& r) { return fmt::format("[{}, {}, {}, {}]", r[0], r[1], r[2], r[3]); }

}  // namespace

void toggle_compose_lock(SharedState& st, bool locked) {
    if (!is_host(st)) return;
    send_room_json(st, {{"type", "composelock"}, {"locked", locked}});
    // The host has to apply the lock here, since on_composelock ignores messages from the own id.
    set_compose_lock(st, locked);
    // Runs after the unlock, because arrangement_frozen reads the flag that set_compose_lock
    // clears.
    if (!locked) place_held_newcomers(st);
}

void on_composelock(SharedState& st, const std::string& from, bool locked) {
    if (is_self(st, from) || !sender_is_host(st, from)) return;
    base::log::info(kTarget, "composelock 受信 from={} locked={}", from, locked);
    set_compose_lock(st, locked);
}

void apply_srcrect(SharedState& st, const std::string& from, const signal::Rect& in) {
    if (is_self(st, from)) return;
    const auto rect = part_of_picture(in);
    if (!rect) {
        base::log::warn(kTarget, "srcrect: 不正な矩形（無視） from={} rect={}", from, rect_text(in));
        return;
    }
    // Recorded by user id even when the peer has no layer here. This lock is released before the
    // layer list is locked.
    st.layout.layout_host.lock()->src_rects[from] = *rect;
    {
        const std::string key = "peer:" + from;
        auto layers = st.layers.lock();
        for (auto& l : *layers)
            if (l.name == key) {
                l.src_rect = {rect->x, rect->y, rect->w, rect->h};
                break;
            }
    }
    base::log::debug(kTarget, "srcrect 適用 from={} r=({}, {}, {}, {})", from, rect->x, rect->y, rect->w, rect->h);
}

std::optional<NormRect> part_of_picture(const signal::Rect& in) {
    for (double v : in)
        if (!std::isfinite(v)) return std::nullopt;
    if (!(in[2] > 0 && in[3] > 0)) return std::nullopt;
    const float x = std::clamp(static_cast<float>(in[0]), 0.f, 1.f);
    const float y = std::clamp(static_cast<float>(in[1]), 0.f, 1.f);
    const float w = std::min(static_cast<float>(in[2]), 1 - x), h = std::min(static_cast<float>(in[3]), 1 - y);
    if (w < 0.01f || h < 0.01f) return std::nullopt;
    return NormRect{x, y, w, h};
}

// Repeats the current crop for one peer, since broadcast_compose_crop speaks only when the crop
// changes. Without a lock or a crop nothing is sent.
void send_compose_state_to_peer(SharedState& st, const std::string& peer) {
    if (!st.layout.compose_locked.load()) return;
    const auto crop = st.layout.compose_crop.lock()->crop;
    if (!crop) return;
    send_app_message(st, peer, {{"type", "srcrect"}, {"rect", rect_json(*crop)}});
}

void set_compose_lock(SharedState& st, bool locked) {
    // The previous value tells a real switch from a repeat. With stream mode off, a second lock
    // must not save the "on" set by the first, or unlocking would leave it on.
    const bool was = st.layout.compose_locked.exchange(locked);
    {
        auto saved = st.compose.stream_mode_saved.lock();
        const bool s = st.compose.stream_mode.load();
        if (!was && locked) {
            st.compose.stream_mode.store(true);
            *saved = s;
        } else if (was && !locked) {
            st.compose.stream_mode.store(saved->value_or(s));
            saved->reset();
        }
    }
    // Runs on repeats too, so locking again recomputes the crop from the latest reports.
    if (locked) update_compose_crop(st);
    else broadcast_compose_crop(st, std::nullopt);
}

void update_compose_crop(SharedState& st) {
    std::optional<NormRect> crop;
    if (!st.session.source_crop_supported.load()) {
        base::log::info(kTarget, "構図ロック: 送信パイプラインがソースクロップ未対応（編集凍結のみ適用）");
    } else if (auto u = union_of_reported_rects(st); u && (u->w < 0.97f || u->h < 0.97f)) {
        crop = u;
    }
    broadcast_compose_crop(st, crop);
}

std::optional<NormRect> union_of_reported_rects(SharedState& st) {
    // The bounds start inverted so that the first rectangle replaces them. Peers without a
    // reported rectangle are skipped.
    float lo_x = 1, lo_y = 1, hi_x = 0, hi_y = 0;
    bool any = false;
    {
        auto peers = st.session.peers.lock();
        for (const auto& [id, info] : *peers) {
            const auto& r = info.dispsize.rect;
            if (!r) continue;
            any = true;
            lo_x = std::min(lo_x, r->x);
            lo_y = std::min(lo_y, r->y);
            hi_x = std::max(hi_x, r->x + r->w);
            hi_y = std::max(hi_y, r->y + r->h);
        }
    }
    if (!any) return std::nullopt;
    // Adds a margin of 0.02 on each side, kept inside the picture. Bounds of 0.2 to 0.8 across and
    // 0.1 to 0.6 down give x 0.18, y 0.08, width 0.64 and height 0.54.
    const float x = std::max(lo_x - 0.02f, 0.f), y = std::max(lo_y - 0.02f, 0.f);
    const float right = std::min(hi_x + 0.02f, 1.f), bottom = std::min(hi_y + 0.02f, 1.f);
    return NormRect{x, y, std::max(right - x, 0.f), std::max(bottom - y, 0.f)};
}

void broadcast_compose_crop(SharedState& st, std::optional<NormRect> crop) {
    {
        // Comparing and storing share one lock, and the message goes out after it is released. An
        // unchanged crop ends here, so repeated unlocks send nothing.
        auto stored = st.layout.compose_crop.lock();
        const bool changed = stored->crop != crop;
        stored->crop = crop;
        if (!changed) return;
    }
    // No crop travels as the whole picture, which part_of_picture accepts, so receivers go back to
    // showing all of it.
    send_room_json(st, {{"type", "srcrect"}, {"rect", rect_json(crop.value_or(NormRect{0, 0, 1, 1}))}});
    if (crop)
        base::log::info(kTarget, "構図ロック送信クロップ更新 → srcrect 配信 rect=({}, {}, {}, {})", crop->x, crop->y, crop->w,
                        crop->h);
    else
        base::log::info(kTarget, "構図ロック送信クロップ更新 → srcrect 配信 rect=None");
}

}  // namespace mirun::app::layout
