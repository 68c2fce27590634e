/*
 * Finds a person's head in one still picture of a layer and works out the scale and offset that
 * frame it. The picture is sampled into a coarse grid of subject cells; the silhouette's width,
 * row by row, then gives the head, the neck and the lower end of the body. From these a framing is
 * computed for one shot after another until one fits. Measures and windows are fractions of the
 * trimmed picture, so the geometry passed in must describe that same area. A picture without a
 * usable head yields a refusal with its own report and message.
 */
#include "capture/autofit.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fmt/format.h>
#include <cstring>
#include <fstream>

#include "base/log.hpp"

namespace mirun::capture {
namespace {

constexpr std::string_view kTarget = "mirun_app::autofit";
constexpr float kTiny = 0.0001f;

// u is a share of the window's height, while d counts head widths from the head's top to the
// window's lower edge. The table is indexed by shot number in the order of kShotNames and has no
// row for "reset".
struct ShotRule {
    float u, d;  // top margin; head sizes below it (0: no height rule)
};
constexpr ShotRule kShots[4] = {{0.07f, 0}, {0.09f, 1.15f}, {0.10f, 1.5f}, {0.10f, 2.05f}};

// Negative values become 0, so the result can serve as a row count or index.
int64_t round_half_away(double v) {
    int64_t r = static_cast<int64_t>(std::round(v));
    return r < 0 ? 0 : r;
}
float sane(float v) { return std::isfinite(v) && v > kTiny ? v : 1.0f; }
float fmin_nan(float a, float b) { return std::fmin(a, b); }  // a NaN operand leaves the other value

struct Content {
    float cw = 1, ch = 1, ow = 1, o = 1, g = 1, e = 1, f = 1;
};

// Works out which part of the source shows at scale 1 when it covers the mask's shape. A 16:9
// source in a square gives cw = 1 / 1.778 = 0.5625 and ch = 1: full height, middle 56% of the
// width. Mask 0 shows the whole source.
Content content(const FitGeometry& geo) {
    Content c;
    c.e = sane(geo.box_aspect), c.f = sane(geo.source_aspect);
    if (geo.mask == 0) {
        c.g = c.f;
        return c;
    }
    c.g = geo.mask == 3 ? 16.0f / 9.0f : c.e;
    if (c.g < c.f)
        c.cw = c.g / c.f;
    else if (c.f < c.g)
        c.ch = c.f / c.g;
    // A circle spans only the shorter side of its box: aspect 2 gives ow = 0.5 and o = 1, aspect
    // 0.5 gives ow = 1 and o = 0.5.
    if (geo.mask == 1) c.ow = std::min(1 / c.e, 1.0f), c.o = std::min(c.e, 1.0f);
    return c;
}

AutofitFraming compute_shot_framing(const AutofitAnalysis& a, const FitGeometry& geo, uint8_t shot) {
    Content c = content(geo);
    float l = geo.mask == 0 ? c.f : c.g;
    // At this scale the head is as wide as 96% of the window's height; l turns the width fraction
    // into height units.
    float s_w = 0.96f * c.cw * c.o / (std::max(l, kTiny) * std::max(a.head_w, kTiny));
    const ShotRule& rule = kShots[shot];
    float s = s_w;
    if (shot != 0) {
        // Here d head widths fill the window below the top margin. With no mask, a square source
        // and a head 0.25 wide, shot 2 gives 0.9 / (0.25 * 1.5) = 2.4, under the cap of 0.95 *
        // 3.84 = 3.65.
        float s_v = (1 - rule.u) * c.o * c.ch / (std::max(a.head_w_h, kTiny) * rule.d);
        s = fmin_nan(s_v, 0.95f * s_w);
    }
    // Whatever the shot, the head must fit the window's width and take at most 90% of its height.
    s = fmin_nan(s, fmin_nan(c.cw * c.ow / std::max(a.head_w, kTiny), 0.9f * c.o * c.ch / std::max(a.head_h, kTiny)));
    AutofitFraming out;
    out.scale = std::clamp(s, 0.2f, 6.0f);
    out.offset_x = std::clamp(a.head_cx - 0.5f, -0.5f, 0.5f);
    // Puts the window's upper edge u window heights above the head. It needs the clamped scale,
    // since that sets the window's height.
    out.offset_y = std::clamp(a.head_top - 0.5f + c.o * (0.5f - rule.u) * c.ch / out.scale, -0.5f, 0.5f);
    out.shot = shot;
    return out;
}

// Slides a window that overhangs one edge back inside: u0 = -0.1 with u1 = 0.5 adds 0.1 to the
// offset. A window larger than the source overhangs wherever it lies, so that axis is not shifted.
void clamp_framing_to_source(AutofitFraming& fr, const FitGeometry& geo) {
    Window w = visible_window(geo, fr.scale, fr.offset_x, fr.offset_y);
    auto shift = [](float a0, float a1, float& offset) {
        if (a1 - a0 > 1) return;
        if (a0 < 0)
            offset += -a0;
        else if (a1 > 1)
            offset -= a1 - 1;
    };
    shift(w.u0, w.u1, fr.offset_x);
    shift(w.v0, w.v1, fr.offset_y);
    fr.offset_x = std::clamp(fr.offset_x, -0.5f, 0.5f);
    fr.offset_y = std::clamp(fr.offset_y, -0.5f, 0.5f);
}

// Returns an index into kFallbackNames, or kFits; the first test that matches decides the reason.
// Overhang counts as clipping only where the subject touches that edge, because elsewhere just
// background ends there.
uint8_t check_shot_framing(const AutofitFraming& fr, const AutofitAnalysis& a, const FitGeometry& geo) {
    Window w = visible_window(geo, fr.scale, fr.offset_x, fr.offset_y);
    // A window from 0.1 to 0.9 over a body ending at 0.7 is 0.2 / 0.8 = 25% empty at the bottom,
    // which is too much.
    if ((w.v1 - a.body_bottom) / std::max(w.v1 - w.v0, kTiny) > 0.22f) return 0;
    if (w.v1 > 1.005f && a.touches_bottom) return 3;
    if (w.v0 < -0.005f && a.touches_top) return 1;
    if ((w.u0 < -0.005f && a.touches_left) || (w.u1 > 1.005f && a.touches_right)) return 2;
    return kFits;
}

// JSON has no NaN or infinity, so those become null.
std::string num(float v) { return std::isfinite(v) ? fmt::format("{}", v) : "null"; }
std::string str(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

Window visible_window(const FitGeometry& geo, float scale, float offset_x, float offset_y) {
    Content c = content(geo);
    float s = std::max(scale, kTiny);
    float hx = c.cw * c.ow / (2 * s), hy = c.ch * c.o / (2 * s);
    return {offset_x + 0.5f - hx, offset_x + 0.5f + hx, offset_y + 0.5f - hy, offset_y + 0.5f + hy};
}

FgMask build_fg_mask(const base::VideoFrame& frame, const AutofitLayer& layer, uint32_t grid) {
    FgMask m;
    auto clamp_trim = [](float v) { return std::clamp(v, 0.0f, 0.45f); };
    float T = clamp_trim(layer.trim[0]), B = clamp_trim(layer.trim[1]), L = clamp_trim(layer.trim[2]),
          R = clamp_trim(layer.trim[3]);
    // The frame may hold only the src_rect part of the picture, while trims refer to the whole. A
    // 960-pixel frame with src_rect x 0.25 and width 0.5 means a picture 1920 wide; a left trim of
    // 0.1 then starts at x0 = -288, outside the frame.
    double FW = frame.width / std::max(layer.src_rect[2], kTiny);
    double FH = frame.height / std::max(layer.src_rect[3], kTiny);
    double x0 = (L - layer.src_rect[0]) * FW, y0 = (T - layer.src_rect[1]) * FH;
    double ww = (1 - L - R) * FW, wh = (1 - T - B) * FH;
    // The empty mask returned here is refused later as NoSubject.
    if (ww < 1 || wh < 1 || frame.width == 0 || frame.height == 0 || frame.data.size() < frame.row_bytes() * frame.height)
        return m;
    double n = std::max<uint32_t>(grid, 8);
    double cols, rows;
    // The longer side gets the grid's cell count but no more than one cell per pixel, and the
    // other side follows the aspect: 1536 x 864 at grid 256 gives 256 x 144.
    if (ww >= wh) {
        cols = std::min(ww, n);
        rows = std::max(cols / ww * wh, 1.0);
    } else {
        rows = std::min(wh, n);
        cols = std::max(rows / wh * ww, 1.0);
    }
    m.w = static_cast<uint32_t>(std::max<int64_t>(1, round_half_away(cols)));
    m.h = static_cast<uint32_t>(std::max<int64_t>(1, round_half_away(rows)));
    m.cells.assign(static_cast<size_t>(m.w) * m.h, 0);
    const bool bgra = frame.format == base::kFormatBgra;
    for (uint32_t i = 0; i < m.h; ++i) {
        double y = (i + 0.5) / m.h * wh + y0;
        for (uint32_t j = 0; j < m.w; ++j) {
            double x = (j + 0.5) / m.w * ww + x0;
            // Cells outside the frame stay background, yet still count in the area that coverage
            // is measured against.
            if (x < 0 || y < 0 || x >= frame.width || y >= frame.height) continue;
            size_t px = std::min<size_t>(static_cast<size_t>(x), frame.width - 1);
            size_t py = std::min<size_t>(static_cast<size_t>(y), frame.height - 1);
            const uint8_t* p = frame.data.data() + py * frame.row_bytes() + px * 4;
            int r = bgra ? p[2] : p[0], g = p[1], b = bgra ? p[0] : p[2], a = p[3];
            bool fg;
            if (layer.alpha) {
                fg = a > 25;
            } else if (!layer.chroma) {
                fg = true;
            } else if (layer.chroma_auto) {
                // Twice the key channel's lead over the mean of the other two: pure green scores
                // 2, any grey 0. Key colour 0 scores -1, so its pixels stay subject for every
                // threshold from -1 up.
                float d = layer.key_color == 1   ? (2.0f * g - r - b) / 255.0f
                          : layer.key_color == 2 ? (2.0f * b - r - g) / 255.0f
                          : layer.key_color == 3 ? 2.0f * (std::min(r, b) - g) / 255.0f
                                                 : -1.0f;
                fg = d <= layer.threshold;
            } else {
                // Squared RGB distance spares a root. Threshold 0.5 means 127.5 levels: (100, 200,
                // 50) against pure green gives 15525, below 16256, so it is background.
                float dr = static_cast<float>(r - layer.chroma_rgb[0]), dg = static_cast<float>(g - layer.chroma_rgb[1]),
                      db = static_cast<float>(b - layer.chroma_rgb[2]);
                float t = 255.0f * layer.threshold;
                fg = dr * dr + dg * dg + db * db >= t * t;
            }
            m.cells[static_cast<size_t>(i) * m.w + j] = fg;
        }
    }
    return m;
}

std::variant<AutofitAnalysis, AutofitRefusal> analyze_autofit(const FgMask& mask) {
    const int64_t W = mask.w, H = mask.h;
    if (W == 0 || H == 0 || mask.cells.size() < static_cast<size_t>(W * H)) return AutofitRefusal{RefusalKind::NoSubject, 0};
    std::vector<int64_t> count(H, 0), first(H, 0), last(H, 0);
    int64_t total = 0;
    for (int64_t r = 0; r < H; ++r) {
        bool seen = false;
        for (int64_t c = 0; c < W; ++c)
            if (mask.cells[r * W + c]) {
                ++count[r];
                if (!seen) first[r] = c, seen = true;
                last[r] = c;
            }
        total += count[r];
    }
    float coverage = static_cast<float>(total) / static_cast<float>(W * H);
    if (coverage < 0.004f) return AutofitRefusal{RefusalKind::NoSubject, coverage};
    if (coverage > 0.98f) return AutofitRefusal{RefusalKind::NotKeyed, coverage};
    // Rows with fewer cells than this are treated as noise: 2 cells at width 256, 5 at width 1000.
    const int64_t E = std::max<int64_t>(2, round_half_away(0.005 * W));
    int64_t top = -1, bottom = -1;
    for (int64_t r = 0; r < H; ++r)
        if (count[r] >= E) {
            if (top < 0) top = r;
            bottom = r;
        }
    if (top < 0 || top >= bottom) return AutofitRefusal{RefusalKind::NoSubject, coverage};
    // Spans run from the first to the last subject cell, so holes inside the silhouette do not
    // make a row narrower.
    std::vector<int64_t> p(H, 0);
    for (int64_t r = 0; r < H; ++r)
        if (count[r] >= E) p[r] = last[r] - first[r] + 1;
    // The widest row in the upper 40% sets the scale for the head; rows above it narrower than 18%
    // of that, such as a thin spike, are not taken as its top.
    int64_t band_end = std::min(bottom, top + round_half_away(0.4 * static_cast<double>(bottom - top)));
    int64_t m = 0;
    for (int64_t r = top; r <= band_end; ++r) m = std::max(m, p[r]);
    int64_t head_top = top;
    for (int64_t r = top; r <= bottom; ++r)
        if (static_cast<double>(p[r]) >= 0.18 * static_cast<double>(m)) {
            head_top = r;
            break;
        }
    const int64_t O = bottom - head_top;
    if (O < 4) return AutofitRefusal{RefusalKind::NoNeck, 0};
    // Smoothing reaches one row each way on masks under 200 rows, and H / 100 rows above that, so
    // single ragged rows do not pass for a neck.
    const int64_t k = H / 50 < 4 ? 1 : H / 100;
    std::vector<double> q(H, 0.0);
    for (int64_t r = head_top; r <= bottom; ++r) {
        int64_t a = std::max(head_top, r - k), b = std::min(bottom, r + k);
        double s = 0;
        for (int64_t i = a; i <= b; ++i) s += static_cast<double>(p[i]);
        q[r] = s / static_cast<double>(b - a + 1);
    }
    // Stopping at bottom - 1 keeps q[r + 1] inside the smoothed rows.
    const int64_t end = std::min(bottom - 1, head_top + round_half_away(0.75 * static_cast<double>(O)));
    const int64_t min_neck = head_top + round_half_away(0.12 * static_cast<double>(O));
    double M = 0;
    int64_t neck = -1;
    for (int64_t r = head_top; r <= end; ++r) {
        // The neck is the first local minimum clearly narrower than the widest row above it. M
        // must be updated after this test, and <= lets the first row of an evenly wide neck
        // qualify.
        if (r >= min_neck && r > head_top && q[r] <= q[r - 1] && q[r] <= q[r + 1] && q[r] < 0.92 * M) {
            neck = r;
            break;
        }
        M = std::max(M, q[r]);
    }
    if (neck < 0) return AutofitRefusal{RefusalKind::NoNeck, 0};
    std::vector<int64_t> widths(p.begin() + head_top, p.begin() + neck + 1);
    std::sort(widths.begin(), widths.end());
    // The 90th percentile keeps a few unusually wide rows from setting the head's width.
    int64_t w90 = widths[round_half_away(0.9 * static_cast<double>(widths.size() - 1))];
    int64_t widest = head_top;
    for (int64_t r = head_top; r <= neck; ++r)
        if (p[r] > p[widest]) widest = r;
    int64_t shoulder = 0;
    // Looks as many rows below the neck as the head has: head rows 41 to 100 give 101 to 160.
    for (int64_t r = neck + 1; r <= std::min(bottom, 2 * neck + 1 - head_top); ++r) shoulder = std::max(shoulder, p[r]);
    AutofitAnalysis a;
    // last is inclusive, hence the + 1: cells 98 to 158 have their centre at 128.5.
    a.head_cx = static_cast<float>(first[widest] + last[widest] + 1) / 2.0f / static_cast<float>(W);
    a.head_top = static_cast<float>(head_top) / static_cast<float>(H);
    a.head_w = static_cast<float>(w90) / static_cast<float>(W);
    a.head_h = static_cast<float>(neck + 1 - head_top) / static_cast<float>(H);
    a.head_w_h = static_cast<float>(w90) / static_cast<float>(H);
    a.coverage = coverage;
    a.body_bottom = static_cast<float>(bottom + 1) / static_cast<float>(H);
    a.shoulder_ratio = static_cast<float>(shoulder) / std::max(static_cast<float>(w90), kTiny);
    a.touches_top = top == 0;
    a.touches_bottom = bottom + 1 >= H;
    for (int64_t r = 0; r < H; ++r)
        if (count[r] >= E) {
            a.touches_left = a.touches_left || first[r] == 0;
            a.touches_right = a.touches_right || last[r] + 1 == W;
        }
    return a;
}

AutofitFraming autofit_with_fallback(const AutofitAnalysis& a, const FitGeometry& geo, uint8_t requested,
                                     bool no_fallback) {
    requested = std::min<uint8_t>(requested, 3);
    auto attempt = [&](uint8_t shot) {
        AutofitFraming fr = compute_shot_framing(a, geo, shot);
        clamp_framing_to_source(fr, geo);
        // The check must see the shifted window, or overhang that a shift cures would reject the
        // shot.
        fr.reason = check_shot_framing(fr, a, geo);
        return fr;
    };
    if (no_fallback) return attempt(requested);
    std::optional<uint8_t> first_reason;
    // k is signed because the loop ends by going below 0.
    for (int k = requested; k >= 0; --k) {
        AutofitFraming fr = attempt(static_cast<uint8_t>(k));
        if (fr.reason != kFits) {
            if (!first_reason) first_reason = fr.reason;
            continue;
        }
        if (k == requested) return fr;
        // Reports why the requested shot failed, not how a later one fared.
        fr.reason = *first_reason;
        if (fr.scale > 1) return {1, 0, 0, kShotReset, *first_reason};  // a fallback never zooms in
        return fr;
    }
    return {1, 0, 0, kShotReset, first_reason.value_or(kFits)};
}

AutofitReport success_report(const AutofitAnalysis& a, const AutofitFraming& f, const FitGeometry& g,
                             uint8_t requested) {
    AutofitReport r;
    r.scale = f.scale, r.offset_x = f.offset_x, r.offset_y = f.offset_y;
    r.path = "neck";
    r.coverage = a.coverage, r.head_w = a.head_w, r.head_h = a.head_h, r.head_cx = a.head_cx, r.head_top = a.head_top;
    r.shot = kShotNames[f.shot];
    r.requested_shot = kShotNames[std::min<uint8_t>(requested, 3)];
    // kFits lies one past the end of kFallbackNames and must not index it.
    if (f.reason != kFits) r.shot_fallback = std::string(kFallbackNames[f.reason]);
    r.shoulder_ratio = a.shoulder_ratio, r.body_bottom = a.body_bottom;
    Window w = visible_window(g, f.scale, f.offset_x, f.offset_y);
    r.win_u0 = w.u0, r.win_u1 = w.u1, r.win_v0 = w.v0, r.win_v1 = w.v1;
    return r;
}

AutofitReport refusal_report(const AutofitRefusal& refusal, uint8_t requested) {
    // Indexed by RefusalKind, so the order must follow the enum's values.
    static constexpr std::string_view kPaths[3] = {"refused_no_subject", "refused_not_keyed", "refused_no_neck"};
    AutofitReport r;
    r.path = kPaths[static_cast<int>(refusal.kind)];
    r.coverage = refusal.kind == RefusalKind::NoNeck ? 0 : refusal.coverage;
    r.shot = r.requested_shot = kShotNames[std::min<uint8_t>(requested, 3)];
    return r;
}

std::string refusal_text(const AutofitRefusal& r) {
    switch (r.kind) {
        case RefusalKind::NoSubject:
            return fmt::format("被写体が見つかりません（被写体率 {:.1f}%・キャプチャ中か確認してください）", r.coverage * 100);
        case RefusalKind::NotKeyed:
            return fmt::format("背景が抜けていません（被写体率 {:.1f}%・背景透過/クロマキーを確認してください）", r.coverage * 100);
        case RefusalKind::NoNeck:
            break;
    }
    return "頭の位置を判定できませんでした";
}

std::string serialize_autofit_report(const AutofitReport& r) {
    // The arguments are matched to the keys by position alone, so both lists must change together.
    return fmt::format(
        "{{\"scale\":{},\"offset_x\":{},\"offset_y\":{},\"path\":{},\"coverage\":{},\"head_w\":{},\"head_h\":{},"
        "\"head_cx\":{},\"head_top\":{},\"shot\":{},\"requested_shot\":{},\"shot_fallback\":{},\"shoulder_ratio\":{},"
        "\"body_bottom\":{},\"win_u0\":{},\"win_u1\":{},\"win_v0\":{},\"win_v1\":{}}}",
        num(r.scale), num(r.offset_x), num(r.offset_y), str(r.path), num(r.coverage), num(r.head_w), num(r.head_h),
        num(r.head_cx), num(r.head_top), str(r.shot), str(r.requested_shot),
        r.shot_fallback ? str(*r.shot_fallback) : "null", num(r.shoulder_ratio), num(r.body_bottom), num(r.win_u0),
        num(r.win_u1), num(r.win_v0), num(r.win_v1));
}

void dump_autofit_debug(const std::string& dir, const std::string& layer_name, const FgMask& mask,
                        const AutofitReport& report) {
    if (dir.empty()) return;
    std::string safe;
    // Each byte of a non-ASCII character becomes its own underscore. The unsigned type keeps
    // isalnum within its valid range.
    for (unsigned char c : layer_name) safe += std::isalnum(c) && c < 128 ? static_cast<char>(c) : '_';
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto path = (std::filesystem::path(dir) / fmt::format("mirun-autofit-{}-{}.ppm", safe, ms)).string();
    std::string written;
    {
        std::ofstream f(path, std::ios::binary);
        f << "P6\n" << mask.w << " " << mask.h << "\n255\n";
        for (uint8_t c : mask.cells) {
            char v = c ? static_cast<char>(255) : 0;
            f.write(std::string(3, v).data(), 3);
        }
        if (f.good()) {
            written = path;
        } else {
            base::log::warn(kTarget, "MIRUN_AUTOFIT_DEBUG: マスクを保存できません path={} e={}", path, std::strerror(errno));
        }
    }
    // Logged even when saving failed; the file field is then empty.
    base::log::info(kTarget, "MIRUN_AUTOFIT_DEBUG layer={} w={} h={} file={} report={}", layer_name, mask.w, mask.h,
                    written, serialize_autofit_report(report));
}

}  // namespace mirun::capture
