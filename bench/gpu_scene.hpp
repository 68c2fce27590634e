#pragma once
// The device and the scene the GPU benchmarks compose: n layers of 1280 x 720 pixels with masks,
// borders, keys and backgrounds, as a room of live video gives them.
#include <memory>
#include <vector>

#include "render/gpu_compositor.hpp"

namespace mirun::bench {

using namespace mirun::render;

inline D3dDevice bench_device() {
    static D3dDevice d = [] {
        auto r = create_d3d11_device();
        return r ? *r : nullptr;
    }();
    return d;
}

inline std::vector<GpuLayer> scene(int count) {
    std::vector<GpuLayer> layers;
    for (int i = 0; i < count; ++i) {
        const uint32_t sw = 1280, sh = 720;
        auto px = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(sw) * sh * 4);
        for (size_t p = 0; p < px->size(); p += 4) {
            (*px)[p] = static_cast<uint8_t>(p >> 4);
            (*px)[p + 1] = static_cast<uint8_t>(200 + i);
            (*px)[p + 2] = static_cast<uint8_t>(p >> 12);
            (*px)[p + 3] = 255;
        }
        GpuLayer l;
        l.source = PixelsSource{px, static_cast<uint64_t>(i + 1), sw, sh, PixelFormat::bgra};
        const float s = count == 1 ? 1.f : 0.5f;
        l.rect = {static_cast<float>(i % 4) * 0.17f, static_cast<float>(i / 4) * 0.4f, s, s};
        l.mask = static_cast<uint8_t>(i % 4);
        l.border_width = 3;
        l.chroma_mode = i % 2;
        l.threshold = 0.3f;
        l.bg_rgba = i % 3 == 0 ? 0xFF303030u : 0;
        layers.push_back(l);
    }
    return layers;
}

// Fresh pixel buffers, as each tick of live video brings them.
inline void renew_pixels(std::vector<GpuLayer>& layers) {
    for (auto& l : layers) {
        auto& p = std::get<PixelsSource>(l.source);
        p.pixels = std::make_shared<std::vector<uint8_t>>(*p.pixels);
    }
}

}  // namespace mirun::bench
