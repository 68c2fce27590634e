#pragma once
// The cut of a 4-byte-per-pixel frame to a pixel crop, for encoders fed from system memory.
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "encode/codec.hpp"

namespace mirun::encode {

// Leaves new bytes uninitialised: a cut frame is written in full right away, and clearing it
// first would double the memory traffic of every sent frame.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(args)...);
    }
};
using FrameBytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

// Rows y..y+h-1 of the crop packed one after the other (row stride width * 4), in one buffer
// allocated at its final size. A frame shorter than width * height * 4 bytes, or a crop reaching
// past it, is logged and copied whole.
FrameBytes crop_frame_4ch(std::span<const uint8_t> frame, uint32_t width, uint32_t height,
                                    const PixelCrop& crop);

}  // namespace mirun::encode
