#pragma once
// Where a canvas kept from one tick to the next may differ from its flat ground: for each band of
// rows, the run of columns anything was drawn in. A canvas that is mostly ground is then laid
// again, and copied out, only where a tick drew.
#include <cstdint>
#include <utility>
#include <vector>

#include "base/picture_change.hpp"

namespace mirun::app {

class DrawnSpans {
public:
    static constexpr uint32_t kBandRows = 16;

    DrawnSpans() = default;
    DrawnSpans(uint32_t width, uint32_t height);
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Columns [c0, c1) of rows [r0, r1), as far as they lie on the canvas.
    void add(int c0, int r0, int c1, int r1);
    // What either holds; spans of another canvas size make it the whole canvas.
    void add(const DrawnSpans& other);
    // The columns [first, second) drawn in the band of `row`; empty when first == second.
    std::pair<uint32_t, uint32_t> columns(uint32_t row) const;
    // These spans in the bands where `bands` holds any.
    DrawnSpans within(const DrawnSpans& bands) const;
    // The rows of the bands that hold any, run by run from the top.
    std::vector<base::RowSpan> runs() const;

  private:
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> bands_;
};

}  // namespace mirun::app
