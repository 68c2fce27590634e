#include "app/compose/cover_scale.hpp"

#include <algorithm>

namespace mirun::app {

// Each column's source is found once a frame, not once a pixel: a new video frame comes on nearly
// every tick.
Bitmap cover_scaled(const std::vector<uint8_t>& frame, uint32_t fw, uint32_t fh, uint32_t w, uint32_t h,
                    std::shared_ptr<std::vector<uint8_t>>& pages) {
    if (!fw || !fh || !w || !h || frame.size() < size_t{fw} * fh * 4) return {};
    if (!pages || pages.use_count() > 1) pages = std::make_shared<std::vector<uint8_t>>();
    pages->resize(size_t{w} * h * 4);
    const double s = std::max(double(w) / fw, double(h) / fh);
    const double ox = (fw - w / s) / 2, oy = (fh - h / s) / 2;
    std::vector<uint32_t> cols(w);
    for (uint32_t x = 0; x < w; ++x) cols[x] = std::min<uint32_t>(fw - 1, uint32_t(std::max(0.0, ox + (x + 0.5) / s)));
    for (uint32_t y = 0; y < h; ++y) {
        const uint32_t sy = std::min<uint32_t>(fh - 1, uint32_t(std::max(0.0, oy + (y + 0.5) / s)));
        const auto* src = reinterpret_cast<const uint32_t*>(frame.data() + size_t{sy} * fw * 4);
        auto* row = reinterpret_cast<uint32_t*>(pages->data() + size_t{y} * w * 4);
        for (uint32_t x = 0; x < w; ++x) row[x] = src[cols[x]] | 0xff000000u;  // B, G, R, then A = 255
    }
    return {pages, w, h};
}

}  // namespace mirun::app
