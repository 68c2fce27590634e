#include "app/sources/sender_fit.hpp"

#include <algorithm>
#include <vector>

namespace mirun::app::sources {

std::optional<base::VideoFrame> reduced_to_fit(const base::VideoFrame& f, uint32_t max_w, uint32_t max_h) {
    const uint64_t w = f.width, h = f.height;
    if (f.empty() || max_w == 0 || max_h == 0 || (w <= max_w && h <= max_h) || f.data.size() < w * h * 4)
        return std::nullopt;
    // The side that binds takes the bound; the other follows the aspect.
    uint64_t dw = max_w, dh = max_h;
    if (w * max_h <= h * max_w) dw = std::max<uint64_t>(1, w * max_h / h);
    else dh = std::max<uint64_t>(1, h * max_w / w);
    // A patch in the middle of each block, not the whole block: the compositor samples a layer's
    // picture no finer, and reading every pixel of a picture many times the canvas would cost
    // more than drawing from it.
    // The two positions about the middle of output position o's block of n / d (one when the
    // block is a single position).
    auto patch = [](uint64_t o, uint64_t n, uint64_t d) -> std::pair<uint64_t, uint64_t> {
        const uint64_t start = o * n / d, end = std::max(start + 1, (o + 1) * n / d), mid = (start + end) / 2;
        return end - start < 2 ? std::pair{start, start} : std::pair{mid - 1, mid};
    };
    std::vector<std::pair<uint64_t, uint64_t>> xs(dw);
    for (uint64_t x = 0; x < dw; ++x) xs[x] = patch(x, w, dw);
    base::VideoFrame out;
    out.width = static_cast<uint32_t>(dw);
    out.height = static_cast<uint32_t>(dh);
    out.format = f.format;
    out.data.resize(dw * dh * 4);
    for (uint64_t oy = 0; oy < dh; ++oy) {
        const auto [y0, y1] = patch(oy, h, dh);
        const uint8_t* rows[2] = {f.data.data() + y0 * w * 4, f.data.data() + y1 * w * 4};
        uint8_t* o = out.data.data() + oy * dw * 4;
        for (uint64_t x = 0; x < dw; ++x, o += 4) {
            uint32_t c[3] = {0, 0, 0}, a = 0;
            for (const uint8_t* row : rows)
                for (const uint64_t sx : {xs[x].first, xs[x].second}) {
                    const uint8_t* p = row + sx * 4;
                    for (int i = 0; i < 3; ++i) c[i] += p[i] * uint32_t{p[3]};
                    a += p[3];
                }
            for (int i = 0; i < 3; ++i) o[i] = a ? static_cast<uint8_t>((c[i] + a / 2) / a) : 0;
            o[3] = static_cast<uint8_t>((a + 2) / 4);
        }
    }
    return out;
}

}  // namespace mirun::app::sources
