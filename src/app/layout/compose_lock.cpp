#include "app/layout/compose_lock.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "base/log.hpp"
#include "signal/client.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

void send_to_room(SharedState& st, const nlohmann::json& message) {
    auto client = *st.signal.lock();
    if (client) (void)client->send_json(message);
}

nlohmann::json rect_json(const NormRect& r) { return nlohmann::json::array({r.x, r.y, r.w, r.h}); }

}  // namespace

void set_compose_lock(SharedState& st, bool locked) {
    const bool was = st.compose_locked.exchange(locked);
    {
        auto saved = st.stream_mode_saved.lock();
        const bool gpu = static_cast<bool>(*st.gpu_device.lock());
        const bool s = st.stream_mode.load();
        if (!was && locked) {
            st.stream_mode.store(s || gpu);
            *saved = s;
        } else if (was && !locked) {
            st.stream_mode.store(saved->value_or(s));
            saved->reset();
        }
    }
    if (locked) update_compose_crop(st);
    else broadcast_compose_crop(st, std::nullopt);
}

void update_compose_crop(SharedState& st) {
    std::optional<NormRect> crop;
    if (!st.source_crop_supported.load()) {
        base::log::info(kTarget, "構図ロック: 送信パイプラインがソースクロップ未対応（編集凍結のみ適用）");
    } else if (auto u = union_of_reported_rects(st); u && (u->w < 0.97f || u->h < 0.97f)) {
        crop = u;
    }
    broadcast_compose_crop(st, crop);
}

std::optional<NormRect> union_of_reported_rects(SharedState& st) {
    float lo_x = 1, lo_y = 1, hi_x = 0, hi_y = 0;
    bool any = false;
    {
        auto peers = st.peers.lock();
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
    const float x = std::max(lo_x - 0.02f, 0.f), y = std::max(lo_y - 0.02f, 0.f);
    const float right = std::min(hi_x + 0.02f, 1.f), bottom = std::min(hi_y + 0.02f, 1.f);
    return NormRect{x, y, std::max(right - x, 0.f), std::max(bottom - y, 0.f)};
}

void broadcast_compose_crop(SharedState& st, std::optional<NormRect> crop) {
    {
        auto stored = st.compose_crop.lock();
        const bool changed = stored->crop != crop;
        stored->crop = crop;
        if (!changed) return;
    }
    send_to_room(st, {{"type", "srcrect"}, {"rect", rect_json(crop.value_or(NormRect{0, 0, 1, 1}))}});
    if (crop)
        base::log::info(kTarget, "構図ロック送信クロップ更新 → srcrect 配信 rect=({}, {}, {}, {})", crop->x, crop->y, crop->w,
                        crop->h);
    else
        base::log::info(kTarget, "構図ロック送信クロップ更新 → srcrect 配信 rect=None");
}

}  // namespace mirun::app::layout
