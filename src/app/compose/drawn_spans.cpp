#include "app/compose/drawn_spans.hpp"

#include <algorithm>

namespace mirun::app {

DrawnSpans::DrawnSpans(uint32_t width, uint32_t height)
    : width_(width), height_(height), bands_((height + kBandRows - 1) / kBandRows, {0, 0}) {}

void DrawnSpans::add(int c0, int r0, int c1, int r1) {
    const auto lo = static_cast<uint32_t>(std::clamp(c0, 0, static_cast<int>(width_)));
    const auto hi = static_cast<uint32_t>(std::clamp(c1, 0, static_cast<int>(width_)));
    const auto top = static_cast<uint32_t>(std::clamp(r0, 0, static_cast<int>(height_)));
    const auto bottom = static_cast<uint32_t>(std::clamp(r1, 0, static_cast<int>(height_)));
    if (lo >= hi || top >= bottom) return;
    for (uint32_t b = top / kBandRows; b <= (bottom - 1) / kBandRows; ++b) {
        auto& span = bands_[b];
        span = span.first == span.second ? std::pair{lo, hi}
                                          : std::pair{std::min(span.first, lo), std::max(span.second, hi)};
    }
}

void DrawnSpans::add(const DrawnSpans& other) {
    if (other.width_ != width_ || other.height_ != height_) {
        add(0, 0, static_cast<int>(width_), static_cast<int>(height_));
        return;
    }
    for (size_t b = 0; b < bands_.size(); ++b) {
        const auto [lo, hi] = other.bands_[b];
        if (lo < hi) add(static_cast<int>(lo), static_cast<int>(b * kBandRows), static_cast<int>(hi),
                         static_cast<int>(b * kBandRows + 1));
    }
}

std::pair<uint32_t, uint32_t> DrawnSpans::columns(uint32_t row) const {
    return row < height_ ? bands_[row / kBandRows] : std::pair<uint32_t, uint32_t>{0, 0};
}

}  // namespace mirun::app
