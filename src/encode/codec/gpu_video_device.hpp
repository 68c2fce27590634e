#pragma once
// The video processor's device on the gpu layer. An NV12 slice is one single-channel texture in
// NV12's own memory layout (height luma rows, then height / 2 rows of interleaved U and V), so a
// readback is the surface a hardware encoder would read. The blits are shader passes with the
// colour words, rectangles and nearest-pixel scaling of the memory device.
#include <vector>

#include "encode/codec/hw_d3d11.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::encode::hw {

class GpuVideoTexture : public HwTexture {
public:
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    uint32_t format() const override { return format_; }
    uint32_t array_size() const override { return static_cast<uint32_t>(slices_.size()); }
    // One slice: BGRA8 for BGRA, R8 of width x height * 3 / 2 for NV12. What the compositor draws.
    const platform::gpu::TexturePtr& slice_texture(uint32_t slice) const { return slices_.at(slice); }

private:
    friend class GpuVideoDevice;
    GpuVideoTexture(uint32_t w, uint32_t h, uint32_t format, std::vector<platform::gpu::TexturePtr> slices)
        : width_(w), height_(h), format_(format), slices_(std::move(slices)), targets_(slices_.size()) {}
    uint32_t width_, height_, format_;
    std::vector<platform::gpu::TexturePtr> slices_;
    // Made the first time a slice is a blit's output, under the device lock.
    std::vector<platform::gpu::RenderTargetPtr> targets_;
};

class GpuVideoDevice : public HwDevice {
public:
    explicit GpuVideoDevice(platform::gpu::DevicePtr device);
    ~GpuVideoDevice() override;
    const platform::gpu::DevicePtr& gpu() const { return gpu_; }

    // A BGRA texture of the gpu device (the composite, say) as a blit input.
    std::expected<std::shared_ptr<GpuVideoTexture>, PlatformError> wrap(platform::gpu::TexturePtr bgra);

    // The gpu layer locks every call itself, which is the protection asked for.
    bool has_immediate_context() const override { return true; }
    void enable_multithread_protection() override {}
    std::expected<std::shared_ptr<HwTexture>, PlatformError> create_texture(uint32_t width, uint32_t height,
                                                                           uint32_t format,
                                                                           uint32_t array_size) override;
    std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> create_video_processor(
        const ContentDesc& desc) override;
    std::expected<std::unique_ptr<VideoView>, PlatformError> create_input_view(VideoProcessorHandle& vp,
                                                                              const HwTexture& texture,
                                                                              uint32_t slice) override;
    std::expected<std::unique_ptr<VideoView>, PlatformError> create_output_view(VideoProcessorHandle& vp,
                                                                               HwTexture& texture,
                                                                               uint32_t slice) override;
    std::expected<void, PlatformError> video_blt(VideoProcessorHandle& vp, const VideoView& input,
                                                 const VideoView& output, const BltParams& params) override;
    std::expected<Mapped, PlatformError> read_back(const HwTexture& texture, uint32_t slice) override;
    std::expected<void, PlatformError> upload(HwTexture& texture, uint32_t slice, const uint8_t* data,
                                              size_t pitch) override;

    struct Passes;

private:
    std::expected<Passes*, PlatformError> passes();
    platform::gpu::DevicePtr gpu_;
    std::unique_ptr<Passes> passes_;  // compiled on the first blit, under the device lock
};

// The video device of the program's gpu device; none without one, so the hardware paths fail
// to construct and their callers fall back to system memory.
std::shared_ptr<HwDevice> video_device_for(const platform::gpu::DevicePtr& gpu);

}  // namespace mirun::encode::hw
