#pragma once
// The GPU video paths: the video processor that converts between BGRA and NV12 (scaling in the
// same blit) and the device surface it works on. The device is an interface so the paths run on
// whatever device the compositor has; MemoryVideoDevice below runs the conversion on the CPU.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "encode/codec.hpp"

namespace mirun::encode::hw {

inline constexpr const char* kHwTarget = "mirun_encode::codec::hw_d3d11";
inline constexpr uint32_t kDxgiBgra = 87;
inline constexpr uint32_t kDxgiNv12 = 103;
inline constexpr int32_t kEPointer = static_cast<int32_t>(0x80004003u);
inline constexpr int32_t kEInvalidArg = static_cast<int32_t>(0x80070057u);
inline constexpr int32_t kEFail = static_cast<int32_t>(0x80004005u);

// A device error: its HRESULT and the platform's message.
struct PlatformError {
    int32_t code = 0;
    std::string message;
    std::string text() const;  // "{message} (0x{code:08X})"
};

// A texture on the compositor's device: BGRA with one slice, or an NV12 array of slices.
class HwTexture {
public:
    virtual ~HwTexture() = default;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual uint32_t format() const = 0;  // DXGI code
    virtual uint32_t array_size() const = 0;
};

struct Rect {
    uint32_t left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const Rect&) const = default;
};
// left, top, width, height
struct SourceRect {
    uint32_t left = 0, top = 0, width = 0, height = 0;
    bool operator==(const SourceRect&) const = default;
};

struct ContentDesc {
    uint32_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
    uint32_t frame_rate = 60;  // input and output, progressive, normal playback usage
};

struct BltParams {
    Rect source;
    Rect dest;
    uint32_t stream_colour_space = 0;
    uint32_t output_colour_space = 0;
};

class VideoProcessorHandle {
public:
    virtual ~VideoProcessorHandle() = default;
};
class VideoView {
public:
    virtual ~VideoView() = default;
};

// What the video paths need of the compositor's device.
class HwDevice {
public:
    virtual ~HwDevice() = default;
    virtual bool has_immediate_context() const = 0;
    virtual void enable_multithread_protection() = 0;
    virtual std::expected<std::shared_ptr<HwTexture>, PlatformError> create_texture(uint32_t width, uint32_t height,
                                                                                   uint32_t format,
                                                                                   uint32_t array_size) = 0;
    virtual std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> create_video_processor(
        const ContentDesc& desc) = 0;
    virtual std::expected<std::unique_ptr<VideoView>, PlatformError> create_input_view(VideoProcessorHandle& vp,
                                                                                      const HwTexture& texture,
                                                                                      uint32_t slice) = 0;
    virtual std::expected<std::unique_ptr<VideoView>, PlatformError> create_output_view(VideoProcessorHandle& vp,
                                                                                       HwTexture& texture,
                                                                                       uint32_t slice) = 0;
    virtual std::expected<void, PlatformError> video_blt(VideoProcessorHandle& vp, const VideoView& input,
                                                         const VideoView& output, const BltParams& params) = 0;
    // A CPU copy of the texture (rows of `pitch` bytes; NV12 keeps its UV rows after the Y rows).
    struct Mapped {
        Bytes bytes;
        size_t pitch = 0;
    };
    virtual std::expected<Mapped, PlatformError> read_back(const HwTexture& texture, uint32_t slice) = 0;
    // Fills one slice from rows of `pitch` bytes laid out as read_back gives them.
    virtual std::expected<void, PlatformError> upload(HwTexture& texture, uint32_t slice, const uint8_t* data,
                                                      size_t pitch) = 0;
};

// What every device checks and makes the same way.
std::expected<void, PlatformError> check_texture_desc(uint32_t width, uint32_t height, uint32_t format,
                                                      uint32_t array_size);
// A processor that only keeps its content description (the blits carry their rectangles).
std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> content_processor(const ContentDesc& desc);
// The blit's rectangles clipped to both textures; an empty one is refused.
std::expected<BltParams, PlatformError> clip_blit(const BltParams& params, const HwTexture& src, const HwTexture& dst);

// A view on one slice of a device's own texture type T; other textures are refused with `refusal`.
template <class T>
struct SliceView : VideoView {
    const T* texture;
    uint32_t slice;
    SliceView(const T* t, uint32_t s) : texture(t), slice(s) {}
};
template <class T>
std::expected<std::unique_ptr<VideoView>, PlatformError> slice_view(const HwTexture& texture, uint32_t slice,
                                                                   const char* refusal) {
    auto* own = dynamic_cast<const T*>(&texture);
    if (!own || slice >= own->array_size()) return std::unexpected(PlatformError{kEInvalidArg, refusal});
    return std::make_unique<SliceView<T>>(own, slice);
}

// Colour-space words of the video processor (playback usage, RGB 0-255, matrix bit, nominal range).
inline constexpr uint32_t kEncodeColourSpace = 36;
uint32_t nv12_stream_colour_space(bool full_range, bool bt709);
uint32_t bgra_output_colour_space(bool bt709);
// The decoder's source rectangle: the processor's input size limited to the surface's size.
Rect nv12_source_rect(uint32_t in_width, uint32_t in_height, uint32_t tex_width, uint32_t tex_height);
// The encoder's source rectangle from a crop of an in_width x in_height texture.
SourceRect source_rect_from_crop(const PixelCrop& crop, uint32_t in_width, uint32_t in_height);

class HwVideoProcessor {
public:
    static std::expected<std::unique_ptr<HwVideoProcessor>, PlatformError> create(std::shared_ptr<HwDevice> device,
                                                                                 uint32_t in_width, uint32_t in_height,
                                                                                 uint32_t out_width,
                                                                                 uint32_t out_height);
    uint32_t in_width = 0, in_height = 0, out_width = 0, out_height = 0;
    std::optional<SourceRect> source_rect;  // encoder direction only
    VideoProcessorHandle& handle() { return *handle_; }

private:
    std::unique_ptr<VideoProcessorHandle> handle_;
};

std::expected<void, PlatformError> process_bgra_to_nv12(HwVideoProcessor& vp, HwDevice& device, const HwTexture& input,
                                                        HwTexture& surface, uint32_t slice);
std::expected<std::shared_ptr<HwTexture>, PlatformError> process_nv12_to_bgra(HwVideoProcessor& vp, HwDevice& device,
                                                                             const HwTexture& input, uint32_t slice,
                                                                             bool full_range, bool bt709);
void enable_multithread_protection(HwDevice& device);
void dump_texture(HwDevice& device, const HwTexture& texture, std::string_view label);

// A device whose textures live in system memory; the processor's blit (scaling and BT.601/709,
// limited/full range conversion) runs on the CPU. Used where no GPU video engine exists.
class MemoryTexture : public HwTexture {
public:
    MemoryTexture(uint32_t w, uint32_t h, uint32_t format, uint32_t slices);
    uint32_t width() const override { return width_; }
    uint32_t height() const override { return height_; }
    uint32_t format() const override { return format_; }
    uint32_t array_size() const override { return slices_; }
    // BGRA: height rows of width x 4. NV12: height Y rows then height/2 interleaved UV rows, width bytes each.
    size_t slice_bytes() const;
    uint8_t* slice(uint32_t index) { return bytes_.data() + index * slice_bytes(); }
    const uint8_t* slice(uint32_t index) const { return bytes_.data() + index * slice_bytes(); }

private:
    uint32_t width_, height_, format_, slices_;
    Bytes bytes_;
};

class MemoryVideoDevice : public HwDevice {
public:
    bool has_immediate_context() const override { return true; }
    void enable_multithread_protection() override { multithread_protected = true; }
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

    bool multithread_protected = false;
};

}  // namespace mirun::encode::hw
