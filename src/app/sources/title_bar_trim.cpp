/*
 * Measures the band of like-coloured rows at the top of a picture and stores its height as a
 * layer's top trim. Detection samples ten columns in each of the first rows, compares them with a
 * reference row and returns a height in pixels without touching shared state. Applying is a
 * separate step that turns such a height into a fraction of the frame and writes it under the
 * layers lock.
 */
#include "app/sources/title_bar_trim.hpp"

#include <algorithm>
#include <cmath>

#include "app/config/config.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {
constexpr std::string_view kTarget = "mirun_app::compositor";
constexpr uint32_t kScanRows = 48;
constexpr uint32_t kMinBand = 16;
}  // namespace

RowSample scan_title_bar(const TitleScan& s, uint32_t y) {
    uint32_t xs[10];
    // The clamps keep reads inside the row; in a narrow frame columns simply repeat. At width 200
    // the columns run from 40 to 157 in steps of 13.
    for (uint32_t k = 0; k < 10; ++k) xs[k] = std::min({s.x1, s.x0 + s.step * k, s.width - 1});
    float sum[3] = {0, 0, 0};
    const uint8_t* row = s.pixels + size_t{y} * s.stride;
    for (uint32_t x : xs)
        for (int c = 0; c < 3; ++c) sum[c] += row[size_t{x} * 4 + c];
    RowSample r{sum[0] / 10, sum[1] / 10, sum[2] / 10, false};
    int agree = 0;
    for (uint32_t x : xs) {
        const uint8_t* p = row + size_t{x} * 4;
        if (std::fabs(p[0] - r.m0) < 30 && std::fabs(p[1] - r.m1) < 30 && std::fabs(p[2] - r.m2) < 30)
            ++agree;
    }
    // Up to three of the ten columns may stray from the mean, so a little text or an icon does not
    // spoil a row.
    r.uniform = agree > 6;
    return r;
}

float non_black_share(const base::VideoFrame& f) {
    size_t n = f.data.size() / 4;
    if (n == 0) return 0;
    size_t lit = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* p = &f.data[i * 4];
        lit += (p[0] | p[1] | p[2]) != 0;
    }
    return static_cast<float>(lit) / static_cast<float>(n);
}

std::optional<uint32_t> detect_title_bar_trim(const base::VideoFrame& f) {
    if (f.width < 4 || f.height < 4 || f.data.empty()) return std::nullopt;
    const uint32_t rows = std::min(f.height, kScanRows);
    // A frame whose bytes end before the scanned rows is refused rather than read past its end.
    if (f.data.size() < f.row_bytes() * rows) return std::nullopt;
    if (non_black_share(f) < 0.01f) return std::nullopt;
    const bool debug = config::trim_debug_enabled();
    TitleScan s;
    s.x0 = static_cast<uint32_t>(std::floor(0.2 * f.width));
    s.x1 = static_cast<uint32_t>(std::floor(0.8 * f.width));
    s.step = (s.x1 - s.x0) / 9 >= 2 ? (s.x1 - s.x0) / 9 : 1;
    s.width = f.width;
    s.stride = f.row_bytes();
    s.pixels = f.data.data();
    // Each row is measured against this fixed row, not its neighbour, so a slow gradient cannot
    // drift on as title.
    const RowSample ref = scan_title_bar(s, 2);
    uint32_t end = 0;
    bool found_end = false, missed = false;
    for (uint32_t y = 0; y < rows; ++y) {
        RowSample r = scan_title_bar(s, y);
        float d0 = std::fabs(r.m0 - ref.m0), d1 = std::fabs(r.m1 - ref.m1), d2 = std::fabs(r.m2 - ref.m2);
        bool title = r.uniform && d0 < 40 && d1 < 40 && d2 < 40;
        if (debug)
            base::log::debug(kTarget,
                             "trim scan row={} avg_r={} avg_g={} avg_b={} uniform={} diff={} title={}", y,
                             r.m0, r.m1, r.m2, r.uniform, d0 + d1 + d2, title);
        if (title) {
            end = y + 1;
            missed = false;
        } else if (missed) {
            // Two misses in a row end the band, one is forgiven. With a 30-row bar and an odd row
            // 10, row 11 sets the end to 12, and rows 30 and 31 stop the scan with it at 30.
            found_end = true;
            break;
        } else {
            missed = true;
        }
    }
    std::optional<uint32_t> result;
    // A band whose end was not seen gives nothing; as two misses must fall within the 48 rows, 46
    // is the tallest result.
    if (found_end && end >= kMinBand) result = end;
    if (debug)
        base::log::debug(kTarget, "trim decision end={} found_end={} result={}", end, found_end,
                         result ? std::to_string(*result) : std::string("None"));
    return result;
}

void apply_title_bar_trim(SharedState& state, std::string_view name, uint32_t px, uint32_t frame_h) {
    if (frame_h == 0) return;
    // At most 45% is cut: 400 of 720 rows would be 0.56 and becomes 0.45.
    float frac = std::min(0.45f, static_cast<float>(px) / static_cast<float>(frame_h));
    // Held to the end, since the iterator points into the locked list.
    auto layers = state.layers.lock();
    auto it =
        std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == name; });
    if (it == layers->end()) return;
    it->trim[0] = frac;
    it->base_trim_top = frac;
    base::log::info(kTarget, "title-bar top trim applied layer={} height_px={} frame_h={} frac={}", name, px,
                    frame_h, frac);
}

}  // namespace mirun::app
