#pragma once
// The software encoders' input: rows of 4-byte pixels to BT.709 full-range 4:2:0 planes, the
// colour the stream declares. Written here because the generic scaler takes 9 ms for a packed
// 1280 x 1440 frame where this takes under two (libyuv's RGB rows are BT.601 only); alpha is
// ignored (frames reach it flattened) except where a canvas is packed on the way.
#include <cstddef>
#include <cstdint>

namespace mirun::encode {

class SourceRows;

struct I420Planes {
    uint8_t* y;
    uint8_t* u;
    uint8_t* v;
    int y_stride, u_stride, v_stride;
};

// `bgra`: byte 0 is blue, else red. Chroma is the mean of each 2 x 2 block; an odd last column or
// row counts its own pixels twice.
//
// With `changed` (a byte for each 16 x 16 block of `out`, raster order), the planes are compared
// with what they held as they are overwritten: the blocks whose bytes change are set to 1, and
// what stays the same is not written again. With `source` as well (the rows the planes were last
// converted from), pairs of rows that come again are not converted at all.
void bgra_to_i420(const uint8_t* src, size_t src_stride, bool bgra, uint32_t width, uint32_t height,
                  const I420Planes& out, uint8_t* changed = nullptr, SourceRows* source = nullptr);

// AlphaPack: a canvas of straight alpha (`height` rows) sent as a frame of twice its height, the
// colour premultiplied over black above and the alpha as grey below. This converts the canvas to
// that frame's planes as bgra_to_i420 converts the packed frame, in one pass and without making
// it; `height` even, so no block spans both halves.
void packed_to_i420(const uint8_t* src, size_t src_stride, bool bgra, uint32_t width, uint32_t height,
                    const I420Planes& out, uint8_t* changed = nullptr, SourceRows* source = nullptr);
// One canvas row as the packed frame's two rows of pixels: the colour over black (alpha 255) and
// the grey of the alpha.
void pack_alpha_row(const uint8_t* src, uint32_t width, uint8_t* colour, uint8_t* grey);

}  // namespace mirun::encode
