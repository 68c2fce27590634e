#pragma once
// Composes the canvas on the GPU: one instance for the whole canvas, a second one (new_shared) for
// the send composite. Used from the compositor thread only; the device is shared with others.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/video_frame.hpp"
#include "render/gpu_device.hpp"

namespace mirun::render {

// An immutable pixel buffer shared by reference count; its address is its identity.
using PixelBuffer = std::shared_ptr<const std::vector<uint8_t>>;

enum class PixelFormat : uint8_t { rgba, bgra };

// A CPU picture: rows of width x 4 bytes, top row first. `key` is stable per layer.
struct PixelsSource {
    PixelBuffer pixels;
    uint64_t key = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    PixelFormat format = PixelFormat::bgra;
    base::PictureChange change;  // when the pixels are a kept picture rewritten in place
};
// A texture made by another device or process, opened by its shared handle.
struct SharedSource {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t handle = 0;
};
// A texture already on the compositor's device (a hardware-decoded picture, a zero-copy capture).
struct DeviceTexture {
    gpu::TexturePtr texture;
    uint32_t width = 0;
    uint32_t height = 0;
};
// A premultiplied B8G8R8A8 bitmap (name card, badge, background image, guide).
struct Bitmap {
    PixelBuffer pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};
struct NamecardBitmap {
    PixelBuffer pixels;
    uint32_t width = 0;
    uint32_t height = 0;
    float anchor = 0;  // the card box's bottom edge lies on row height - anchor
};

struct GpuLayer {
    std::variant<std::monostate, PixelsSource, SharedSource> source;
    std::optional<DeviceTexture> device_texture;  // used instead of `source` when present
    std::array<float, 4> rect{0, 0, 1, 1};        // x, y, w, h of the canvas
    std::array<float, 4> trim{0, 0, 0, 0};        // top, bottom, left, right of the source
    std::array<float, 4> src_rect{0, 0, 1, 1};    // the part of the full source the texture holds
    std::array<float, 2> avatar_offset{0, 0};
    float avatar_scale = 1;
    float threshold = 0;
    float border_radius = 0;  // pixels
    float corner_mask = 0;    // fraction of the picture height
    uint32_t bg_rgba = 0;     // R, G, B, A from the low byte up
    uint32_t bg_rgba2 = 0;
    float border_width = 0;  // pixels
    float bounce_px = 0;
    float brightness = 1;
    std::optional<NamecardBitmap> namecard;
    float namecard_offset = 0;
    std::optional<std::array<float, 4>> namecard_rect;  // where the card stands, when not `rect`
    std::optional<Bitmap> badge;
    std::array<float, 4> badge_rect{0, 0, 0, 0};
    bool alpha = false;
    bool alpha_packed = false;
    uint8_t chroma_mode = 0;  // 0 none, 1 green, 2 blue, 3 magenta dominance
    uint8_t mask = 0;         // 0 none, 1 circle, 2 square, 3 16:9
    uint8_t grad_dir = 0;
    std::array<uint8_t, 3> ring_rgb{0, 0, 0};
};

using BgVideoPixels = PixelsSource;
using BgVideo = std::variant<std::monostate, BgVideoPixels, DeviceTexture>;

// The cbuffer C of one layer: rect, fit, key, shape, trm, av, bg1, bg2.
using LayerConstants = std::array<float, 32>;
LayerConstants layer_constants(uint32_t width, uint32_t height, const GpuLayer& layer);

// The canvas's Spout registration, owned by the compositor and withdrawn when it goes.
// `frame_published` runs after each finished frame was copied into the shared texture.
class SenderLink {
public:
    virtual ~SenderLink() = default;
    virtual void frame_published(gpu::Device&, const gpu::Texture& /*share_tex*/) {}
};
using SenderRegistrar = std::function<std::expected<std::unique_ptr<SenderLink>, std::string>(
    std::string_view name, uint32_t share_handle, uint32_t width, uint32_t height, uint32_t format)>;

// Compiles one entry of the embedded source; "D3DCompile: {} {}" on failure.
std::expected<gpu::ShaderPtr, std::string> compile_shaders(const D3dDevice& device, std::string_view entry,
                                                           std::string_view target);

class GpuCompositor {
public:
    // `registrar` publishes the shared texture under `name`; without one the canvas is not
    // announced (tests, benchmarks).
    static std::expected<std::unique_ptr<GpuCompositor>, std::string> create(std::string name, uint32_t width,
                                                                             uint32_t height, D3dDevice device,
                                                                             bool pack,
                                                                             SenderRegistrar registrar = {});
    static std::expected<std::unique_ptr<GpuCompositor>, std::string> new_shared(std::string name, uint32_t width,
                                                                                 uint32_t height, D3dDevice device,
                                                                                 bool pack,
                                                                                 SenderRegistrar registrar = {});
    ~GpuCompositor();
    GpuCompositor(const GpuCompositor&) = delete;
    GpuCompositor& operator=(const GpuCompositor&) = delete;

    // Assigned by the owner before each render.
    BgVideo bg_video;
    std::optional<Bitmap> bg_image;
    std::optional<Bitmap> guide_image;
    std::array<float, 4> clear_color{0, 0, 0, 0};

    std::expected<void, std::string> render(const std::vector<GpuLayer>& layers);
    std::expected<void, std::string> render_hit_mask(const std::vector<GpuLayer>& layers,
                                                     const std::vector<uint8_t>& indices);
    std::expected<std::vector<uint8_t>, std::string> readback_hit_mask();
    std::expected<base::VideoFrame, std::string> readback_output(const gpu::TexturePtr& texture);
    std::expected<base::VideoFrame, std::string> readback_vcam_frame();
    std::expected<void, std::string> blit_preview();
    std::expected<base::VideoFrame, std::string> readback_preview();

    // The view through which a layer is sampled; may upload its pixels.
    std::expected<gpu::ShaderViewPtr, std::string> layer_srv(const GpuLayer& layer);

    const D3dDevice& device() const { return device_; }
    const gpu::TexturePtr& out_tex() const { return out_tex_; }
    const gpu::TexturePtr& share_tex() const { return share_tex_; }
    const gpu::TexturePtr& preview_tex() const { return preview_tex_; }
    uint32_t width() const { return width_; }
    uint32_t height() const { return height_; }
    bool packed() const { return pack_rtv_ != nullptr; }

    struct CacheSizes {
        size_t shared = 0, upload = 0, device_srv = 0, badge = 0, namecard = 0, bg_image = 0, guide = 0;
    };
    CacheSizes cache_sizes() const;

private:
    GpuCompositor() = default;
    struct Upload {
        gpu::TexturePtr texture;
        gpu::ShaderViewPtr view;
        PixelBuffer pixels;  // last written; an immutable buffer needs no second write
        uint32_t width = 0, height = 0;
        PixelFormat format = PixelFormat::bgra;
    };
    struct Opened {
        gpu::TexturePtr texture;
        gpu::ShaderViewPtr view;
    };
    std::expected<gpu::ShaderViewPtr, std::string> upload_srv(uint64_t key, const PixelBuffer& pixels, uint32_t w,
                                                              uint32_t h, PixelFormat format);
    // Holds the buffer too, so a freed bitmap's address cannot alias a newer one.
    struct BitmapEntry {
        PixelBuffer pixels;
        BgraTexture texture;
    };
    using BitmapCache = std::unordered_map<const void*, BitmapEntry>;
    std::expected<gpu::ShaderViewPtr, std::string> bitmap_srv(BitmapCache& cache, const Bitmap& bitmap);
    void draw_quad(const gpu::ProgramPtr& ps, const LayerConstants& c, const gpu::ShaderViewPtr& view,
                   std::optional<gpu::Box> scissor);
    std::expected<base::VideoFrame, std::string> read_through(gpu::TexturePtr& staging, const gpu::TexturePtr& source,
                                                              const char* create_step, const char* none_text,
                                                              const char* map_step);
    std::optional<gpu::Box> pixel_box(float x, float y, float w, float h, float grow, uint32_t tw, uint32_t th) const;

    std::unique_ptr<SenderLink> sender_;
    D3dDevice device_;
    gpu::TexturePtr out_tex_, share_tex_, preview_tex_, hit_tex_, pack_tex_;
    gpu::RenderTargetPtr out_rtv_, preview_rtv_, hit_rtv_, pack_rtv_;
    gpu::ShaderViewPtr out_srv_;
    gpu::TexturePtr preview_staging_, out_staging_;
    gpu::ProgramPtr ps_, ps_ring_, ps_namecard_, ps_bgvideo_, ps_pack_, ps_hit_;
    gpu::SamplerPtr sampler_;
    gpu::ConstantBufferPtr cbuf_, hit_cbuf_;
    std::unordered_map<uint32_t, Opened> shared_cache_;
    std::unordered_map<uint64_t, Upload> upload_cache_;
    std::unordered_map<const gpu::Texture*, gpu::ShaderViewPtr> device_srv_cache_;
    BitmapCache namecard_cache_, badge_cache_, bg_image_cache_, guide_cache_;
    uint32_t width_ = 0, height_ = 0;
};

}  // namespace mirun::render
