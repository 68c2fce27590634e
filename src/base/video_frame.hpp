#pragma once
// A picture passed between the compositor, capture, encoding and decoding: rows of width x 4 bytes
// from the top row down, with the DXGI format code of its byte order.
#include <cstdint>
#include <vector>

#include "base/picture_change.hpp"

namespace mirun::base {

inline constexpr uint32_t kFormatBgra = 87;  // B8G8R8A8
inline constexpr uint32_t kFormatRgba = 28;  // R8G8B8A8

struct VideoFrame {
    std::vector<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = kFormatBgra;
    // The alpha bytes are the picture's own transparency (a packed picture unpacked as it was
    // decoded): it is laid with them, whatever key its layer has.
    bool own_alpha = false;
    // Kept pictures rewritten in place say where (shared-memory senders); others are new each time.
    PictureChange change;

    size_t row_bytes() const { return static_cast<size_t>(width) * 4; }
    bool empty() const { return width == 0 || height == 0 || data.empty(); }
};

}  // namespace mirun::base
