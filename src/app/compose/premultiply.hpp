#pragma once
// Straight-alpha pixels as premultiplied colour, the form the GPU canvas holds: for the AlphaPack
// frame's colour half and for what the CPU path shares as "Mirun Out", whose readers take the GPU
// canvas's bytes.
#include <cstddef>
#include <cstdint>

namespace mirun::app {

class DrawnSpans;

// `pixels` pixels of 4 bytes (colour in either order, alpha last) from `src` to `dst`, which may be
// the same: each colour byte becomes round(c * a / 255); the alpha byte is kept, or 255 with
// `opaque` (the colour as it looks over black).
void premultiply_pixels(const uint8_t* src, uint8_t* dst, size_t pixels, bool opaque);

// The same for the pixels of a canvas of `where`'s size within `where`'s spans alone.
void premultiply_spans(const uint8_t* src, uint8_t* dst, const DrawnSpans& where, bool opaque);

}  // namespace mirun::app
