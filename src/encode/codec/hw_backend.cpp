// The D3D11VA side of FFmpeg. This FFmpeg has no D3D11VA device type, so the contexts cannot be
// allocated and the callers fall back to system memory with the error texts below.
#include "encode/codec/hw_backend.hpp"

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

namespace mirun::encode::hw {

using namespace detail;

// The list ends with AV_PIX_FMT_NONE. The format is looked up by name, and an FFmpeg that does not
// know "d3d11" returns AV_PIX_FMT_NONE; the loop stops before comparing that value, so the first
// offered format is returned.
AVPixelFormat pick_d3d11_format(AVCodecContext*, const AVPixelFormat* formats) {
    const AVPixelFormat d3d11 = av_get_pix_fmt("d3d11");
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
        if (*f == d3d11) return d3d11;
    return formats[0];
}

// Allocates and initialises the device context, then the frames context on top of it. The pair is
// returned in that order, device first. On an early return the BufferPtr locals release what was
// already allocated.
std::expected<std::pair<BufferPtr, BufferPtr>, CodecError> new_d3d11va_frames(HwDevice& device, uint32_t width,
                                                                              uint32_t height) {
    (void)av_get_pix_fmt("d3d11");
    BufferPtr dev(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA));
    if (!dev) return std::unexpected(CodecError::Other("Failed to alloc av_hwdevice_ctx"));
    // Filling AVD3D11VADeviceContext (device, immediate context, video_ctx_lock/unlock) needs the
    // Direct3D 11 headers of a Windows build; there the frames context follows with NV12, bind 0x28.
    if (!device.has_immediate_context()) return std::unexpected(CodecError::Other("GetImmediateContext failed"));
    if (int r = av_hwdevice_ctx_init(dev.get()); r < 0)
        return std::unexpected(CodecError::Other(fmt::format("av_hwdevice_ctx_init failed: {}", r)));
    BufferPtr frames(av_hwframe_ctx_alloc(dev.get()));
    if (!frames) return std::unexpected(CodecError::Other("Failed to alloc av_hwframe_ctx"));
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    // format is what the frames are, opaque hardware surfaces; sw_format is the pixel layout
    // inside them.
    fc->format = av_get_pix_fmt("d3d11");
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = static_cast<int>(width);
    fc->height = static_cast<int>(height);
    // No surfaces are reserved up front; they are made as av_hwframe_get_buffer asks for them.
    fc->initial_pool_size = 0;
    if (int r = av_hwframe_ctx_init(frames.get()); r < 0)
        return std::unexpected(CodecError::Other(fmt::format("av_hwframe_ctx_init failed: {}", r)));
    return std::pair{std::move(dev), std::move(frames)};
}

namespace {

// new_frames has to succeed before open or get_buffer, since both use the contexts it stores.
// After release_frames they are null again until the next new_frames.
class D3d11vaEncodeBackend : public HwTextureEncodeBackend {
public:
    std::expected<void, CodecError> new_frames(HwDevice& device, uint32_t width, uint32_t height) override {
        auto r = new_d3d11va_frames(device, width, height);
        if (!r) return std::unexpected(r.error());
        // Assigned only after success, so a failed call leaves the contexts held before it in
        // place.
        device_ = std::move(r->first);
        frames_ = std::move(r->second);
        return {};
    }
    void release_frames() override {
        frames_.reset();
        device_.reset();
    }
    std::expected<CodecCtxPtr, CodecError> open(const OpenSettings& settings) override {
        // Works on a copy, so the caller's settings do not end up holding pointers to this
        // backend's contexts. The pointers are borrowed from the members.
        OpenSettings s = settings;
        s.hw_frames = frames_.get();
        s.hw_device = device_.get();
        return open_encoder(s);
    }
    std::expected<PoolFrame, int> get_buffer() override {
        PoolFrame pf{FramePtr(av_frame_alloc()), {}};
        // FFmpeg's negative code is passed on unchanged, and the empty frame is freed with pf.
        if (int r = av_hwframe_get_buffer(frames_.get(), pf.frame.get(), 0); r < 0) return std::unexpected(r);
        // data[0] is the ID3D11Texture2D and data[1] its slice; only a Windows device layer can
        // wrap that texture, so here the surface stays empty.
        pf.surface.slice = static_cast<uint32_t>(reinterpret_cast<intptr_t>(pf.frame->data[1]));
        return pf;
    }
    int send_frame(AVCodecContext* ctx, PoolFrame& frame) override { return avcodec_send_frame(ctx, frame.frame.get()); }

private:
    // Members are destroyed in reverse order, so the frames context goes before the device it was
    // built on, as in release_frames.
    BufferPtr device_, frames_;
};

class D3d11vaDecodeBackend : public HwDecodeBackend {
public:
    std::expected<void, CodecError> attach(AVCodecContext* ctx, HwDevice& device) override {
        ctx->get_format = pick_d3d11_format;
        BufferPtr dev(av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_D3D11VA));
        if (!dev) return std::unexpected(CodecError::Other("Failed to alloc av_hwdevice_ctx"));
        // The buffer's data is the generic AVHWDeviceContext; its hwctx points to the part
        // specific to the device type, which must exist before the context can be initialised.
        auto* hwctx = reinterpret_cast<AVHWDeviceContext*>(dev->data);
        if (!hwctx) return std::unexpected(CodecError::Other("av_hwdevice_ctx data is null"));
        if (!hwctx->hwctx)
            return std::unexpected(CodecError::Other(
                "AVD3D11VADeviceContext hwctx is null — possible AVHWDeviceContext layout mismatch"));
        if (!device.has_immediate_context()) return std::unexpected(CodecError::Other("GetImmediateContext failed"));
        if (int r = av_hwdevice_ctx_init(dev.get()); r < 0)
            return std::unexpected(CodecError::Other(fmt::format("av_hwdevice_ctx_init failed: {}", r)));
        // Hands the reference over to the codec context, which unreferences it when it is freed.
        // Keeping it in dev as well would release it twice.
        ctx->hw_device_ctx = dev.release();
        return {};
    }
    // Read slice only when hw_format is true. In a software frame data[1] is the address of a
    // plane, and the cast turns it into a meaningless number. The texture stays empty in either
    // case.
    Surface surface_of(const AVFrame& frame) override {
        Surface s;
        s.format = frame.format;
        s.hw_format = frame.format == av_get_pix_fmt("d3d11");
        s.surface.slice = static_cast<uint32_t>(reinterpret_cast<intptr_t>(frame.data[1]));
        return s;
    }
};

}  // namespace

// A new backend for each call, so two encoders do not share contexts.
std::shared_ptr<HwTextureEncodeBackend> d3d11va_encode_backend() { return std::make_shared<D3d11vaEncodeBackend>(); }
std::shared_ptr<HwDecodeBackend> d3d11va_decode_backend() { return std::make_shared<D3d11vaDecodeBackend>(); }

}  // namespace mirun::encode::hw
