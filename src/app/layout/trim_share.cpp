/*
 * Carries trim and share-avatar commands between the host and a participant and applies them to
 * the participant's own source. An incoming command passes its sender and state checks before
 * anything changes. A trim then has its top raised to what the source hides, is stored as the crop
 * for sending, and moves the own layer so the picture stays put. A share style sets the avatar's
 * frame in the composite and the zoom, pan and key threshold of the own source layer. Layers are
 * changed under their lock, and the new rectangle is sent after that lock is released.
 */
#include "app/layout/trim_share.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "app/layout/app_messages.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/layout_sync.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {

namespace {

constexpr const char* kTarget = "mirun_app::layout_sync";

// NaN is caught first because std::clamp would pass it through. The limit of 0.45 a side leaves at
// least a tenth of the picture between opposite sides, which keeps the divisions in trim_own_layer
// well away from zero.
float clamp_trim(float v) { return std::isnan(v) ? 0.f : std::clamp(v, 0.f, 0.45f); }
// Gives no range limit; the avatar size that passes through here is clamped later, in
// place_share_avatar.
float finite_or(double v, float fallback) { return std::isfinite(v) ? static_cast<float>(v) : fallback; }
// A non-finite value gives the fallback, not the nearer limit: an infinite zoom becomes 1, not 6.
float clamped_or(double v, float lo, float hi, float fallback) {
    return std::isfinite(v) ? std::clamp(static_cast<float>(v), lo, hi) : fallback;
}

std::string trim_text(const Trim& t) { return fmt::format("[{}, {}, {}, {}]", t[0], t[1], t[2], t[3]); }

}  // namespace

void send_trimcmd(SharedState& st, const std::string& peer, const Trim& t) {
    send_app_message(st, peer,
                     {{"type", "trimcmd"}, {"trim", {{"top", t[0]}, {"bottom", t[1]}, {"left", t[2]}, {"right", t[3]}}}});
}

// Numbers are narrowed to float first, so the room sees single-precision values, as it does for
// trims.
void send_sharecmd(SharedState& st, const std::string& peer, const signal::ShareAvatarStyle& s) {
    send_app_message(st, peer,
                     {{"type", "sharecmd"},
                      {"style",
                       {{"shape", s.shape}, {"pos", s.pos}, {"size", float(s.size)}, {"scale", float(s.scale)},
                        {"offX", float(s.off_x)}, {"offY", float(s.off_y)}, {"ck", float(s.ck)}}}});
}

// Only the host may crop this participant's source, and a participant's own message is ignored
// even if it is the host. The crop support is checked here because set_own_trim does not check it.
void on_trimcmd(SharedState& st, const std::string& from, const signal::TrimSides& trim) {
    if (is_self(st, from) || !sender_is_host(st, from)) return;
    if (!st.session.source_crop_supported.load()) {
        base::log::warn(kTarget, "trimcmd 受信したが送信パイプラインがソースクロップ未対応（無視） from={}", from);
        return;
    }
    // Infinity counts as no trim here, while clamp_trim alone would turn it into 0.45.
    const auto side = [](double v) { return std::isfinite(v) ? clamp_trim(static_cast<float>(v)) : 0.f; };
    const Trim t{side(trim.top), side(trim.bottom), side(trim.left), side(trim.right)};
    set_own_trim(st, t);
    base::log::info(kTarget, "trimcmd 適用（自ソースをクロップして再送信） from={} t={}", from, trim_text(t));
}

void on_sharecmd(SharedState& st, const std::string& from, const signal::ShareAvatarStyle& style) {
    if (is_self(st, from) || !sender_is_host(st, from)) return;
    // Outside a screen share the whole style is dropped, not kept for the next share.
    if (!st.capture.share_on.load()) {
        base::log::debug(kTarget, "sharecmd 受信したが C（画面共有）中ではない（無視） from={}", from);
        return;
    }
    apply_share_style(st, style);
    base::log::info(kTarget, "sharecmd 適用（自分の共有合成のアバターへ） from={} shape={} pos={} size={}", from,
                    style.shape, style.pos, style.size);
}

void apply_own_trim(SharedState& st, const Trim& trim) {
    const Trim t = floor_top_trim(st, trim);
    // Read once, so that storing the crop and moving the layer follow the same answer. Without
    // support the stored crop stays untouched and the layer's rectangle does not move.
    const bool crop = st.session.source_crop_supported.load();
    if (crop) st.layout.compose_crop.lock()->trim = t;
    else if (t != Trim{0, 0, 0, 0})
        base::log::info(kTarget, "送信パイプラインがソースクロップ未対応 → トリムはローカル表示のみ");
    trim_own_layer(st, t, crop);
}

// Assumes that the pipeline can crop the source; callers check that first.
void set_own_trim(SharedState& st, const Trim& trim) {
    const Trim t = floor_top_trim(st, trim);
    st.layout.compose_crop.lock()->trim = t;
    trim_own_layer(st, t, true);
}

// Raises the top only: a base of 0.05 turns a requested 0 into 0.05 and leaves 0.2 alone. Without
// an own layer the trim comes back unchanged.
Trim floor_top_trim(SharedState& st, Trim trim) {
    const auto name = *st.capture.own_layer_name.lock();
    if (!name) return trim;
    float base = 0;
    {
        auto layers = st.layers.lock();
        for (const auto& l : *layers)
            if (l.name == *name) {
                base = clamp_trim(l.base_trim_top);
                break;
            }
    }
    trim[0] = std::max(trim[0], base);
    return trim;
}

// Works out where the whole untrimmed picture would lie from the old frame and old trim, then cuts
// the new trim out of it. A frame at x 0.1, width 0.4, without trim, given left 0.25, moves to x
// 0.2 and width 0.3. The same trim again finds 0.3 / 0.75 = 0.4 and origin 0.2 - 0.1 = 0.1, so
// nothing moves.
void trim_own_layer(SharedState& st, const Trim& t, bool keep_in_place) {
    const auto name = *st.capture.own_layer_name.lock();
    if (!name) return;
    const CanvasSize canvas = canvas_size();
    const float cw = float(canvas.width), ch = float(canvas.height);
    NormRect rect;
    {
        auto layers = st.layers.lock();
        auto it = std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == *name; });
        if (it == layers->end()) return;
        LayerState& l = *it;
        if (!keep_in_place) {
            l.trim = t;
            return;
        }
        // The old trim has to be read before it is overwritten below, or the frame could not be
        // traced back to the whole picture.
        const float lo_x = clamp_trim(l.trim[2]), lo_y = clamp_trim(l.trim[0]);
        const float hi_x = clamp_trim(l.trim[3]), hi_y = clamp_trim(l.trim[1]);
        rect = l.rect;
        // A masked layer, or one whose source size is still 0, keeps its frame as it is.
        if (l.mask == MaskShape::none && l.src_w != 0 && l.src_h != 0) {
            // The frame takes the aspect of the part of the picture that was visible.
            const float vx = (1 - lo_x - hi_x) * (float(l.src_w) / std::fmax(l.src_rect[2], 0.0001f));
            const float vy = (1 - lo_y - hi_y) * (float(l.src_h) / std::fmax(l.src_rect[3], 0.0001f));
            const float fw = rect.w * cw, fh = rect.h * ch;
            // Below one pixel an aspect means nothing and could divide by zero.
            if (vx >= 1 && vy >= 1 && fw >= 1 && fh >= 1) {
                const float a = vx / vy, f = fw / fh;
                if (f > a) {
                    // Frame too wide: the height stays and the width shrinks about the centre. A
                    // 640x360 frame on 1280x720 with a square picture becomes 360 px, 0.28125, and
                    // moves right by 0.109375.
                    const float w = a * fh / cw;
                    rect.x += (rect.w - w) / 2;
                    rect.w = w;
                } else if (a > f) {
                    // Frame too tall: the width stays. A 320x360 frame showing 16:9 becomes 180 px
                    // high, 0.25, and moves down by 0.125.
                    const float h = (fw / a) / ch;
                    rect.y += (rect.h - h) / 2;
                    rect.h = h;
                }
            }
        }
        // Size and origin of the whole picture on the canvas, as if nothing were trimmed.
        const float sx = rect.w / std::fmax(1 - lo_x - hi_x, 0.01f), sy = rect.h / std::fmax(1 - lo_y - hi_y, 0.01f);
        const float ox = rect.x - lo_x * sx, oy = rect.y - lo_y * sy;
        const float nlo_x = clamp_trim(t[2]), nlo_y = clamp_trim(t[0]);
        const float nhi_x = clamp_trim(t[3]), nhi_y = clamp_trim(t[1]);
        rect = NormRect{ox + nlo_x * sx, oy + nlo_y * sy, std::fmax((1 - nlo_x - nhi_x) * sx, 0.f),
                        std::fmax((1 - nlo_y - nhi_y) * sy, 0.f)};
        // Trim and rectangle change under one lock, so no reader of the layers sees one without
        // the other.
        l.trim = t;
        l.rect = rect;
    }
    send_layer_rect(st, *name, rect);
}

void apply_share_style(SharedState& st, const signal::ShareAvatarStyle& style) {
    const std::string_view shape = style.shape == "circle" ? "circle" : "rect169";
    const float size = finite_or(style.size, 0.33f);
    const CanvasSize canvas = canvas_size();
    // The frame is stored before the layer is looked up, so the composite changes even when there
    // is no own source layer.
    const NormRect r = place_share_avatar(style.pos, size, float(canvas.width) / float(canvas.height), shape);
    *st.layout.share_avatar_rect.lock() = r;
    st.layout.share_avatar_circle.store(shape == "circle");
    auto layers = st.layers.lock();
    auto it = std::find_if(layers->begin(), layers->end(), [](const LayerState& l) { return is_own_source(l.kind); });
    if (it == layers->end()) return;
    it->avatar_offset = {clamped_or(style.off_x, -0.5f, 0.5f, 0), clamped_or(style.off_y, -0.5f, 0.5f, 0)};
    it->avatar_scale = clamped_or(style.scale, 0.2f, 6.0f, 1.0f);
    it->threshold = clamped_or(style.ck, 0, 1, 0.5f);
}

NormRect place_share_avatar(std::string_view pos, float size, float aspect, std::string_view shape) {
    // The height is clamped before the width is derived from it, so the proportions survive the
    // clamp.
    size = std::clamp(std::isnan(size) ? 0.2f : size, 0.2f, 0.5f);
    const bool circle = shape == "circle";
    const float m = circle ? 0.015f : 0.f;
    float c = circle ? size : 16.f / 9.f * size;
    // The width so far is in units of the canvas height; dividing by the aspect makes it a
    // fraction of the width. A circle of 0.3 on 16:9 is 0.16875 wide, and a 16:9 frame of 0.3 is
    // 0.3 wide.
    c /= (std::isfinite(aspect) && aspect > 0) ? aspect : 16.f / 9.f;
    // On a narrow canvas the width is cut to what fits between the margins, while the height
    // stays.
    const float w = std::clamp(c, 0.05f, 1 - 2 * m);
    if (pos == "tl") return {m, m, w, size};
    if (pos == "tr") return {1 - w - m, m, w, size};
    if (pos == "bl") return {m, 1 - size - m, w, size};
    return {1 - w - m, 1 - size - m, w, size};
}

}  // namespace mirun::app::layout
