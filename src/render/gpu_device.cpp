/*
 * Turns a list of graphics adapters into the one shared device, and pixel buffers into textures
 * that shaders can read. An adapter is chosen by its own memory, the device is made on it or on
 * the platform's default, and that device is then passed back in for each texture. Failures come
 * back as text: the failing call's name with the layer's message, or a short "no ..." text when a
 * call succeeded but gave an empty pointer.
 */
#include "render/gpu_device.hpp"

#include "base/log.hpp"

namespace mirun::render {

namespace log = base::log;
constexpr const char* kTarget = "mirun_capture::gpu_compositor";

std::optional<size_t> choose_adapter(const std::vector<gpu::AdapterInfo>& adapters) {
    std::optional<size_t> best;
    uint64_t best_mem = 0;
    // For memory sizes 0, 8 GB, 8 GB the result is index 1: 0 does not beat the starting 0, and
    // the second 8 GB is not strictly more than the first. An empty list gives nullopt.
    for (size_t i = 0; i < adapters.size(); ++i) {
        if (adapters[i].dedicated_video_memory > best_mem) {
            best_mem = adapters[i].dedicated_video_memory;
            best = i;
        }
    }
    return best;
}

std::string clean_adapter_name(std::string_view raw) {
    // Shrinks the captured view in place, so the second call goes on from what the first one left.
    auto strip = [&](auto pred) {
        while (!raw.empty() && pred(raw.front())) raw.remove_prefix(1);
        while (!raw.empty() && pred(raw.back())) raw.remove_suffix(1);
    };
    // NULs go first because padding hides the spaces before it: "GPU \0\0" becomes "GPU " here and
    // "GPU" in the next step.
    strip([](char c) { return c == '\0'; });
    strip([](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
    return std::string(raw);
}

std::expected<D3dDevice, std::string> create_d3d11_device_from(const std::vector<gpu::AdapterInfo>& adapters) {
    for (const auto& a : adapters)
        log::info(kTarget, "Found DXGI Adapter [{}]: {} (VRAM: {} MB)", a.index, clean_adapter_name(a.name),
                  a.dedicated_video_memory >> 20);
    // The result is an index into the caller's list, so the pointer made from it below is good
    // just as long as that list stays unchanged.
    auto chosen = choose_adapter(adapters);
    auto device = gpu::Device::create(chosen ? &adapters[*chosen] : nullptr);
    if (!device) return std::unexpected("D3D11CreateDevice: " + device.error());
    if (!*device) return std::unexpected(std::string("no device"));
    log::info(kTarget, "D3D11 device: multithread protection enabled (shared with HW decode/encode)");
    return *device;
}

std::expected<D3dDevice, std::string> create_d3d11_device() {
    return create_d3d11_device_from(gpu::enumerate_adapters());
}

std::expected<BgraTexture, std::string> create_bgra_texture(const D3dDevice& device, uint32_t width, uint32_t height,
                                                            std::span<const uint8_t> pixels) {
    // The cast comes before the multiplication so that the product is formed in size_t: 1920 x
    // 1080 needs 8294400 bytes. A longer span is accepted and its tail is not part of the picture.
    if (pixels.size() < static_cast<size_t>(width) * height * 4)
        return std::unexpected(std::string("CreateTexture2D(bgra): ") + gpu::gl_error_text(0x0501));
    gpu::TextureDesc desc{width, height, gpu::Format::bgra8, gpu::Usage::gpu, gpu::kBindShaderResource, 0};
    // The row pitch is width x 4, so the rows have to lie back to back without padding; 1920
    // pixels make 7680 bytes a row.
    auto tex = device->create_texture(desc, pixels.data(), width * 4);
    if (!tex) return std::unexpected("CreateTexture2D(bgra): " + tex.error());
    if (!*tex) return std::unexpected(std::string("no bgra tex"));
    auto view = device->create_shader_view(*tex);
    if (!view) return std::unexpected("CreateShaderResourceView(bgra): " + view.error());
    if (!*view) return std::unexpected(std::string("no bgra srv"));
    return BgraTexture{*tex, *view};
}

}  // namespace mirun::render
