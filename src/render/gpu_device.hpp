#pragma once
// The one shared GPU device and the helpers every GPU user needs from it.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/gpu/gpu.hpp"

namespace mirun::render {

namespace gpu = platform::gpu;

// The device and its immediate context are one object on this layer.
using D3dDevice = gpu::DevicePtr;

// Picks the adapter with the most dedicated video memory: strictly more than the best so far,
// starting from 0, so among equals the first wins and one without memory of its own never does.
std::optional<size_t> choose_adapter(const std::vector<gpu::AdapterInfo>& adapters);

// An adapter description as logged: NULs, then white space, stripped from both ends.
std::string clean_adapter_name(std::string_view raw);

// Makes the shared device on the chosen adapter (the default one when none is chosen), logging
// every adapter it finds. The device lock stands in for multithread protection, so decoder,
// encoder and publisher threads may use the device beside the compositor thread.
std::expected<D3dDevice, std::string> create_d3d11_device();
// The same with an explicit adapter list, for tests.
std::expected<D3dDevice, std::string> create_d3d11_device_from(const std::vector<gpu::AdapterInfo>& adapters);

struct BgraTexture {
    gpu::TexturePtr texture;
    gpu::ShaderViewPtr view;
};
// A shader-readable B8G8R8A8 texture holding `pixels` (height rows of width x 4 bytes, top first).
std::expected<BgraTexture, std::string> create_bgra_texture(const D3dDevice& device, uint32_t width, uint32_t height,
                                                            std::span<const uint8_t> pixels);

}  // namespace mirun::render
