#include "capture/sender_fit.hpp"

#include <algorithm>

namespace mirun::capture {

std::optional<PictureReduction> PictureReduction::to_fit(uint32_t width, uint32_t height, uint32_t max_w,
                                                         uint32_t max_h) {
    const uint64_t w = width, h = height;
    if (w == 0 || h == 0 || max_w == 0 || max_h == 0 || (w <= max_w && h <= max_h)) return std::nullopt;
    // The side that binds takes the bound; the other follows the aspect.
    uint64_t dw = max_w, dh = max_h;
    if (w * max_h <= h * max_w) dw = std::max<uint64_t>(1, w * max_h / h);
    else dh = std::max<uint64_t>(1, h * max_w / w);
    // A patch in the middle of each block, not the whole block: the compositor samples a layer's
    // picture no finer, and reading every pixel of a picture many times the canvas would cost
    // more than drawing from it.
    // The two positions about the middle of output position o's block of n / d (one when the
    // block is a single position).
    auto patch = [](uint64_t o, uint64_t n, uint64_t d) -> std::pair<uint32_t, uint32_t> {
        const uint64_t start = o * n / d, end = std::max(start + 1, (o + 1) * n / d), mid = (start + end) / 2;
        return end - start < 2 ? std::pair<uint32_t, uint32_t>(start, start) : std::pair<uint32_t, uint32_t>(mid - 1, mid);
    };
    PictureReduction r;
    r.source_width_ = width;
    r.width_ = static_cast<uint32_t>(dw);
    r.height_ = static_cast<uint32_t>(dh);
    r.columns_.resize(dw);
    for (uint64_t x = 0; x < dw; ++x) r.columns_[x] = patch(x, w, dw);
    r.rows_.resize(dh);
    for (uint64_t y = 0; y < dh; ++y) r.rows_[y] = patch(y, h, dh);
    return r;
}

void PictureReduction::apply(const uint8_t* from, uint8_t* to) const {
    const size_t stride = size_t{source_width_} * 4;
    for (const auto& [y0, y1] : rows_) {
        const uint8_t* rows[2] = {from + y0 * stride, from + y1 * stride};
        for (const auto& [x0, x1] : columns_) {
            const uint8_t* p[4] = {rows[0] + size_t{x0} * 4, rows[0] + size_t{x1} * 4, rows[1] + size_t{x0} * 4,
                                   rows[1] + size_t{x1} * 4};
            if (p[0][3] == p[1][3] && p[0][3] == p[2][3] && p[0][3] == p[3][3]) {
                // One alpha over the patch (an opaque picture's every patch): the weights cancel.
                const uint8_t a = p[0][3];
                for (int i = 0; i < 3; ++i) to[i] = a ? static_cast<uint8_t>((p[0][i] + p[1][i] + p[2][i] + p[3][i] + 2) / 4) : 0;
                to[3] = a;
            } else {
                uint32_t c[3] = {0, 0, 0}, a = 0;
                for (const uint8_t* q : p) {
                    for (int i = 0; i < 3; ++i) c[i] += q[i] * uint32_t{q[3]};
                    a += q[3];
                }
                for (int i = 0; i < 3; ++i) to[i] = a ? static_cast<uint8_t>((c[i] + a / 2) / a) : 0;
                to[3] = static_cast<uint8_t>((a + 2) / 4);
            }
            to += 4;
        }
    }
}

}  // namespace mirun::capture
