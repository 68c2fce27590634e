/*
 * Turns trims, a crop and a content box, all fractions, into an even-aligned pixel rectangle.
 * Trims come first, the crop is taken within what they leave, and the content box maps the result
 * onto the full frame. No result means either nothing to cut or too little left.
 */
#include "app/layout/source_crop.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::app::layout {

namespace {

// A trim that is not a number cuts nothing.
float clamp_trim(float v) { return std::isnan(v) ? 0.f : std::clamp(v, 0.f, 0.95f); }

// Toward zero, saturating: negative and NaN give 0.
uint32_t to_u32(float v) {
    // Written as a negation so that NaN fails it too; the next check is needed because casting an
    // out-of-range float is undefined.
    if (!(v > 0.f)) return 0;
    if (v >= 4294967296.f) return UINT32_MAX;
    return static_cast<uint32_t>(v);
}

uint32_t even(uint32_t v) { return v & ~1u; }

}  // namespace

std::optional<PixelCrop> to_pixel_crop(const SendCrop& sc, uint32_t width, uint32_t height) {
    const float top = clamp_trim(sc.trim[0]), bottom = clamp_trim(sc.trim[1]);
    const float left = clamp_trim(sc.trim[2]), right = clamp_trim(sc.trim[3]);
    const float vx = std::fmax(1.f - left - right, 0.f), vy = std::fmax(1.f - top - bottom, 0.f);
    if (vx < 0.05f || vy < 0.05f) return std::nullopt;

    float ox = left, oy = top, sx = vx, sy = vy;
    if (sc.crop) {
        // Left and right trims of 0.2 leave 0.6, so a crop at x 0.5 starts at 0.2 + 0.5 * 0.6 =
        // 0.5.
        ox = left + sc.crop->x * vx;
        oy = top + sc.crop->y * vy;
        sx = std::fmax(sc.crop->w * vx, 0.f);
        sy = std::fmax(sc.crop->h * vy, 0.f);
    }
    if (const auto& b = sc.content; b && b->w > 0 && b->h > 0) {
        ox = b->x + ox * b->w;
        oy = b->y + oy * b->h;
        sx *= b->w;
        sy *= b->h;
    }
    if (sx >= 0.999f && sy >= 0.999f && ox <= 0.0005f && oy <= 0.0005f) return std::nullopt;
    if (width < 64 || height < 64) return std::nullopt;

    const float fw = static_cast<float>(width), fh = static_cast<float>(height);
    const uint32_t px = std::min(to_u32(ox * fw), width - 2);
    const uint32_t py = std::min(to_u32(oy * fh), height - 2);
    const uint32_t x = even(px), y = even(py);
    uint32_t cw = std::min(width - x, to_u32(std::round(sx * fw)));
    uint32_t ch = std::min(height - y, to_u32(std::round(sy * fh)));
    if (cw < 64 || ch < 64) return std::nullopt;
    cw = even(cw);
    ch = even(ch);
    // An odd frame counts as whole at its even size: a width of 1921 matches a cw of 1920.
    if (ch == even(height) && px <= 1 && py <= 1 && cw == even(width)) return std::nullopt;
    return PixelCrop{x, y, cw, ch};
}

}  // namespace mirun::app::layout
