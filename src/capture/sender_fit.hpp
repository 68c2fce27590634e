#pragma once
// A shared-memory sender may offer far more than a layer can show: a picture larger than the
// canvas is reduced to fit within it as it is read, once a picture, so nothing after it (key
// colours, drawing, upload) pays on every tick for pixels no layer shows.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace mirun::capture {

// The reduction of a width x height picture of 4-byte pixels to fit within a bound (aspect kept):
// each pixel the average of a 2 x 2 patch in the middle of its block, colour weighted by alpha.
class PictureReduction {
public:
    // Nothing when the picture fits within max_w x max_h already.
    static std::optional<PictureReduction> to_fit(uint32_t width, uint32_t height, uint32_t max_w, uint32_t max_h);

    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    // Reduces the picture at `from` (rows of the source width, packed) into `to`, width() x height()
    // pixels. It reads only the patches and allocates nothing, so it may run straight on a mapping
    // that a bus error cuts short.
    void apply(const uint8_t* from, uint8_t* to) const;

private:
    PictureReduction() = default;
    uint32_t source_width_ = 0;
    uint32_t width_ = 0, height_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> columns_, rows_;  // each output pixel's two of each
};

}  // namespace mirun::capture
