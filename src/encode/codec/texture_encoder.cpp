// The texture flavour of the encoder: each BGRA texture is converted into an NV12 surface of the
// encoder's pool by the video processor and encoded by a hardware encoder.
#include "base/log.hpp"
#include "encode/codec/hw_backend.hpp"

namespace mirun::encode {

using namespace detail;

namespace {
// Handed to open_first in this order, so the earlier name is the preferred one.
constexpr std::string_view kTextureEncoders[] = {"h264_amf", "h264_nvenc"};
}  // namespace

// Binds the Direct3D 11 backend; the work is in the detail function, which takes the backend as a
// parameter and so runs with another one just as well.
std::expected<Encoder, CodecError> Encoder::new_hw_texture(std::shared_ptr<hw::HwDevice> device, uint32_t src_width,
                                                           uint32_t src_height, uint32_t width, uint32_t height,
                                                           uint32_t fps, uint64_t bitrate) {
    return detail::new_hw_texture(hw::d3d11va_encode_backend(), std::move(device), src_width, src_height, width,
                                  height, fps, bitrate);
}

std::expected<Encoder, CodecError> detail::new_hw_texture(std::shared_ptr<hw::HwTextureEncodeBackend> backend,
                                                          std::shared_ptr<hw::HwDevice> device, uint32_t src_width,
                                                          uint32_t src_height, uint32_t width, uint32_t height,
                                                          uint32_t fps, uint64_t bitrate) {
    init_ffmpeg_logging();
    // Checked before anything else touches the device, since the next steps dereference it.
    if (!device) return std::unexpected(CodecError::Other("Failed to get immediate context: no device"));
    hw::enable_multithread_protection(*device);
    VideoCtxGuard guard;
    // A rate of 0 is raised to 1 before it reaches the backend and set_up.
    fps = std::max<uint32_t>(fps, 1);
    // The surfaces have the output size, not the source's: the video processor scales into them.
    // They are made before an encoder is tried.
    if (auto r = backend->new_frames(*device, width, height); !r) return std::unexpected(r.error());
    // An override replaces the built-in list as a whole; nothing from that list is tried after it.
    auto over = hw_encoder_override(kTextureEncoders);
    auto candidates = over ? *over : std::vector<std::string>(std::begin(kTextureEncoders), std::end(kTextureEncoders));
    auto e = std::make_unique<Encoder::Impl>();
    auto report = open_first(*e, candidates, "HW テクスチャエンコーダとして {} を採用",
                             "HW エンコーダ {} は利用不可（次候補へ）: {}",
                             [&](const std::string& name) -> std::expected<void, CodecError> {
                                 // The context moves into the Impl only on success, so an empty
                                 // e->ctx after open_first means that no candidate opened.
                                 auto ctx = backend->open({name, width, height, fps, bitrate, true, nullptr, nullptr});
                                 if (!ctx) return std::unexpected(ctx.error());
                                 e->ctx = std::move(*ctx);
                                 return {};
                             });
    // No encoder will use the surfaces made above, so they are given back before the error, which
    // carries the report of the attempts.
    if (!e->ctx) {
        backend->release_frames();
        return std::unexpected(
            CodecError::Other(fmt::format("利用可能な HW テクスチャエンコーダがありません（{}）", report)));
    }
    auto bsf = new_h264_metadata_filter(e->ctx.get());
    if (!bsf) return std::unexpected(bsf.error());
    e->bsf = std::move(*bsf);
    if (!device->has_immediate_context())
        return std::unexpected(CodecError::Other("Failed to get immediate context: no immediate context"));
    e->device = std::move(device);
    e->backend = std::move(backend);
    e->set_up(src_width, src_height, width, height, fps, bitrate, true, std::move(report));
    return Encoder(std::move(e));
}

// Takes a surface from the pool, converts the texture into it, stamps the frame and sends it, then
// returns the packets that are ready. A failure on the way is logged and gives an empty result, so
// the caller cannot tell it from an encoder that has no output yet except by the log.
std::vector<AccessUnit> Encoder::push_texture(const hw::HwTexture& texture) {
    Impl& e = *impl_;
    if (!e.backend || !e.device) return {};
    auto pool = e.backend->get_buffer();
    if (!pool) {
        base::log::error(kCodecTarget, "Encoder::push_texture: av_hwframe_get_buffer failed: {}", pool.error());
        return {};
    }
    std::shared_ptr<hw::HwTexture> surface = pool->surface.texture;  // held until the call ends
    if (!surface) {
        base::log::error(kCodecTarget, "Encoder::push_texture: D3D11 texture pointer in AVFrame is null");
        return {};
    }
    // Made at the first texture and kept for the later ones. If making it fails, nothing is stored
    // and the next call tries again. source_crop is read here only at that moment, and is set on
    // the processor before it is stored.
    if (!e.video_processor) {
        auto vp = hw::HwVideoProcessor::create(e.device, e.src_width, e.src_height, e.width, e.height);
        if (!vp) {
            base::log::error(kCodecTarget, "Encoder::push_texture: Failed to create HwVideoProcessor: {}",
                             vp.error().text());
            return {};
        }
        if (source_crop) (*vp)->source_rect = hw::source_rect_from_crop(*source_crop, e.src_width, e.src_height);
        e.video_processor = std::move(*vp);
    }
    // The pool may hand out one slice of a texture array, so the slice goes along with the
    // surface; converting into another slice would leave the encoder with a picture that is not
    // this one.
    if (auto r = hw::process_bgra_to_nv12(*e.video_processor, *e.device, texture, *surface, pool->surface.slice); !r) {
        base::log::error(kCodecTarget, "Encoder::push_texture: VideoProcessor process_bgra_to_nv12 failed: {}",
                         r.error().text());
        hw::dump_texture(*e.device, texture, "Encoder Input (BGRA) - FAILED");
        return {};  // a pending forced IDR waits for a texture that converts
    }
    const bool key = take_keyframe_request(*this, e);
    AVFrame* frame = pool->frame.get();
    mark_frame(frame, e.pts, key);
    // The frame is given the encoder's output size, which may differ from that of the texture
    // passed in.
    frame->width = static_cast<int>(e.width);
    frame->height = static_cast<int>(e.height);
    // Counted once per converted picture and before the send, so a timestamp is not used twice
    // even when the send fails.
    ++e.pts;
    if (int r = e.backend->send_frame(e.ctx.get(), *pool); r < 0) {
        base::log::error(kCodecTarget, "Encoder::push_texture: avcodec_send_frame failed: {}", r);
        return {};
    }
    return receive_packets(e);
}

}  // namespace mirun::encode
