/*
 * Cuts a rectangle out of a tightly packed 4-byte-per-pixel frame with one memcpy per row, or logs
 * a warning and copies the whole input when the sizes do not agree.
 */
#include "encode/frame_crop.hpp"

#include <cstring>

#include "base/log.hpp"

namespace mirun::encode {

FrameBytes crop_frame_4ch(std::span<const uint8_t> frame, uint32_t width, uint32_t height,
                                    const PixelCrop& c) {
    const uint64_t stride = uint64_t(width) * 4;
    // The sums are widened to 64 bits: x = UINT32_MAX with w = 2 gives 4294967297 and is refused,
    // where 32 bits would wrap to 1.
    if (frame.size() < stride * height || uint64_t(c.x) + c.w > width || uint64_t(c.y) + c.h > height) {
        base::log::warn("mirun_encode::codec",
                        "crop_frame_4ch: 範囲外（クロップせず送信） frame_len={} src_w={} src_h={} c={}x{}+{}+{}",
                        frame.size(), width, height, c.w, c.h, c.x, c.y);
        return {frame.begin(), frame.end()};
    }
    const size_t row_bytes = size_t(c.w) * 4;
    FrameBytes out(row_bytes * c.h);
    const uint8_t* src = frame.data() + size_t(c.y) * stride + size_t(c.x) * 4;
    uint8_t* dst = out.data();
    for (uint32_t row = 0; row < c.h; ++row, src += stride, dst += row_bytes) std::memcpy(dst, src, row_bytes);
    return out;
}

}  // namespace mirun::encode
