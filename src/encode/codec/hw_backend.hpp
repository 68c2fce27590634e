#pragma once
// Internal to the codec layer: where the hardware paths get their FFmpeg side. The D3D11VA
// backends are the real ones; tests put their own stand-ins behind the same interfaces.
#include "encode/codec/encoder_impl.hpp"
#include "encode/codec/hw_d3d11.hpp"

namespace mirun::encode::hw {

struct HwSurface {
    std::shared_ptr<HwTexture> texture;  // an NV12 texture array
    uint32_t slice = 0;
};

class HwTextureEncodeBackend {
public:
    virtual ~HwTextureEncodeBackend() = default;
    // The hardware device and frames contexts: NV12 surfaces of the encoded size on the device.
    virtual std::expected<void, CodecError> new_frames(HwDevice& device, uint32_t width, uint32_t height) = 0;
    virtual void release_frames() = 0;
    // Opens one candidate on the frames context (codec settings as for system memory).
    virtual std::expected<detail::CodecCtxPtr, CodecError> open(const detail::OpenSettings& settings) = 0;
    struct PoolFrame {
        detail::FramePtr frame;
        HwSurface surface;
    };
    // A surface from the pool; a negative FFmpeg code when none can be had.
    virtual std::expected<PoolFrame, int> get_buffer() = 0;
    virtual int send_frame(AVCodecContext* ctx, PoolFrame& frame) = 0;
};

class HwDecodeBackend {
public:
    virtual ~HwDecodeBackend() = default;
    // Puts the device behind the codec context (hardware device context, surface format choice).
    virtual std::expected<void, CodecError> attach(AVCodecContext* ctx, HwDevice& device) = 0;
    struct Surface {
        bool hw_format = false;  // false: FFmpeg decoded this frame in software
        int format = 0;
        HwSurface surface;
    };
    virtual Surface surface_of(const AVFrame& frame) = 0;
};

std::shared_ptr<HwTextureEncodeBackend> d3d11va_encode_backend();
std::shared_ptr<HwDecodeBackend> d3d11va_decode_backend();
// FFmpeg's get_format callback: the "d3d11" surface format when offered, else the first offered.
AVPixelFormat pick_d3d11_format(AVCodecContext* ctx, const AVPixelFormat* formats);
// Device and frames contexts for the texture encoder (NV12 pool, render-target and shader bind).
std::expected<std::pair<detail::BufferPtr, detail::BufferPtr>, CodecError> new_d3d11va_frames(HwDevice& device,
                                                                                            uint32_t width,
                                                                                            uint32_t height);

}  // namespace mirun::encode::hw

namespace mirun::encode::detail {
std::expected<Encoder, CodecError> new_hw_texture(std::shared_ptr<hw::HwTextureEncodeBackend> backend,
                                                  std::shared_ptr<hw::HwDevice> device, uint32_t src_width,
                                                  uint32_t src_height, uint32_t width, uint32_t height, uint32_t fps,
                                                  uint64_t bitrate);
std::expected<Decoder, CodecError> new_hw_decoder(std::shared_ptr<hw::HwDecodeBackend> backend,
                                                  std::shared_ptr<hw::HwDevice> device, const AVCodecParameters* params,
                                                  bool low_delay);
}  // namespace mirun::encode::detail
