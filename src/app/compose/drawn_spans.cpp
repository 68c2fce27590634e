#include "app/compose/drawn_spans.hpp"

#include <algorithm>

namespace mirun::app {

DrawnSpans::DrawnSpans(uint32_t width, uint32_t height)
    : width_(width), height_(height), bands_((height + kBandRows - 1) / kBandRows, {0, 0}) {}

namespace {

// The run of columns holding both `span` and [lo, hi), which is not empty.
void widen(std::pair<uint32_t, uint32_t>& span, uint32_t lo, uint32_t hi) {
    span = span.first == span.second ? std::pair{lo, hi}
                                     : std::pair{std::min(span.first, lo), std::max(span.second, hi)};
}

}  // namespace

void DrawnSpans::add(int c0, int r0, int c1, int r1) {
    const auto lo = static_cast<uint32_t>(std::clamp(c0, 0, static_cast<int>(width_)));
    const auto hi = static_cast<uint32_t>(std::clamp(c1, 0, static_cast<int>(width_)));
    const auto top = static_cast<uint32_t>(std::clamp(r0, 0, static_cast<int>(height_)));
    const auto bottom = static_cast<uint32_t>(std::clamp(r1, 0, static_cast<int>(height_)));
    if (lo >= hi || top >= bottom) return;
    for (uint32_t b = top / kBandRows; b <= (bottom - 1) / kBandRows; ++b) widen(bands_[b], lo, hi);
}

void DrawnSpans::add(const DrawnSpans& other) {
    if (other.width_ != width_ || other.height_ != height_) {
        add(0, 0, static_cast<int>(width_), static_cast<int>(height_));
        return;
    }
    for (size_t b = 0; b < bands_.size(); ++b)
        if (const auto [lo, hi] = other.bands_[b]; lo < hi) widen(bands_[b], lo, hi);
}

std::pair<uint32_t, uint32_t> DrawnSpans::columns(uint32_t row) const {
    return row < height_ ? bands_[row / kBandRows] : std::pair<uint32_t, uint32_t>{0, 0};
}

DrawnSpans DrawnSpans::within(const DrawnSpans& bands) const {
    DrawnSpans out(width_, height_);
    const bool same = bands.width_ == width_ && bands.height_ == height_;
    for (size_t b = 0; b < bands_.size(); ++b)
        if (!same || bands.bands_[b].first < bands.bands_[b].second) out.bands_[b] = bands_[b];
    return out;
}

std::vector<base::RowSpan> DrawnSpans::runs() const {
    std::vector<base::RowSpan> out;
    for (uint32_t b = 0; b < bands_.size(); ++b) {
        if (bands_[b].first >= bands_[b].second) continue;
        const base::RowSpan rows{b * kBandRows, std::min(height_, (b + 1) * kBandRows)};
        if (!out.empty() && out.back().end == rows.first)
            out.back().end = rows.end;
        else
            out.push_back(rows);
    }
    return out;
}

}  // namespace mirun::app
