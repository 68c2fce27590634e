#pragma once
// The own picture's crop for the encoder: the compose-lock crop and the own trim turned into
// even pixel bounds (encode::crop_frame_4ch cuts CPU frames to them).
#include <cstdint>
#include <optional>

#include "app/layout/cells/layout_cells.hpp"
#include "encode/codec.hpp"

namespace mirun::app::layout {

using encode::PixelCrop;

// None when nothing would be cut: no crop or trim in force, the crop covers the whole frame, a
// visible side under 5 %, or a frame or crop side under 64 pixels. Otherwise x, y, w and h are
// even and w, h at least 64, inside the frame. Allocates nothing (runs per frame under the lock).
// With a content part (the own material in the send composite) trim and crop are fractions of
// that part, and nothing outside it is sent.
std::optional<PixelCrop> to_pixel_crop(const SendCrop& crop, uint32_t width, uint32_t height);

}  // namespace mirun::app::layout
