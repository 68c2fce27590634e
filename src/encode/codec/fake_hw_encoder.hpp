/*
 * Stands in for a hardware encoder by passing surfaces through system memory. new_frames has to
 * run first, because it sets the pool that get_buffer hands out and the device that send_frame
 * reads back through. Each surface is one slice of that pool; once it has been written, send_frame
 * splits its interleaved chroma into a planar frame and passes that to the codec context.
 */
#pragma once
// For tests: a hardware texture encoder without hardware.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "encode/codec/encoder_impl.hpp"
#include "encode/codec/hw_backend.hpp"
#include "encode/codec/hw_d3d11.hpp"

namespace mirun::encode::hw::testing {

// A stand-in for a hardware encoder: the pool surfaces live on the video device and libx264
// encodes what the video processor wrote into them, read back.
class FakeEncodeBackend : public HwTextureEncodeBackend {
public:
    std::set<std::string> available = {"h264_nvenc"};
    // Names are added before the availability check, so refused candidates appear here too, in the
    // order they were tried.
    std::vector<std::string> opened;
    std::shared_ptr<HwTexture> pool;
    // Not owned: set by new_frames and used by send_frame, so the device has to live as long as
    // frames are sent.
    HwDevice* device = nullptr;
    uint32_t next = 0;

    std::expected<void, CodecError> new_frames(HwDevice& d, uint32_t w, uint32_t h) override {
        device = &d;
        auto t = d.create_texture(w, h, kDxgiNv12, 4);
        if (!t) return std::unexpected(CodecError::Other("pool"));
        pool = *t;
        return {};
    }
    void release_frames() override { pool.reset(); }
    std::expected<detail::CodecCtxPtr, CodecError> open(const detail::OpenSettings& s) override {
        opened.push_back(s.name);
        if (!available.count(s.name)) return std::unexpected(CodecError::NotFound(s.name));
        auto sw = s;
        sw.name = "libx264";
        sw.hardware = false;
        return detail::open_encoder(sw);
    }
    std::expected<PoolFrame, int> get_buffer() override {
        // The modulus matches the four slices made in new_frames, so the fifth buffer is slice 0
        // again. The frame has no format or pixel memory yet; send_frame adds both.
        return PoolFrame{detail::FramePtr(av_frame_alloc()), {pool, next++ % 4}};
    }
    int send_frame(AVCodecContext* ctx, PoolFrame& pf) override {
        AVFrame* f = pf.frame.get();
        f->format = AV_PIX_FMT_YUV420P;
        // The frame's width and height must be set by now, as FFmpeg sizes the planes from them.
        if (av_frame_get_buffer(f, 32) < 0) return AVERROR(ENOMEM);
        const HwTexture& t = *pf.surface.texture;
        auto mapped = device->read_back(t, pf.surface.slice);
        if (!mapped) return AVERROR(EIO);
        const Bytes& nv12 = mapped->bytes;
        const uint8_t* y = nv12.data();
        // Rows are taken to be exactly t.width() bytes apart, so a 1280 x 720 surface has its
        // chroma at byte 921600.
        const uint8_t* uv = y + size_t(t.width()) * t.height();
        for (int r = 0; r < f->height; ++r) std::memcpy(f->data[0] + r * f->linesize[0], y + r * t.width(), t.width());
        for (int r = 0; r < f->height / 2; ++r)
            for (int c = 0; c < f->width / 2; ++c) {
                f->data[1][r * f->linesize[1] + c] = uv[r * t.width() + 2 * c];
                f->data[2][r * f->linesize[2] + c] = uv[r * t.width() + 2 * c + 1];
            }
        return avcodec_send_frame(ctx, f);
    }
};

}  // namespace mirun::encode::hw::testing
