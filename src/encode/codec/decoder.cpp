// The H.264 decoder: software (libswscale to BGRA) and hardware (surfaces converted on the GPU by
// the video processor), both reading colours the way the stream declares them.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
}

#include "base/env.hpp"
#include "base/log.hpp"
#include "encode/codec/alpha_unpack.hpp"
#include "encode/codec/decoder_impl.hpp"
#include "encode/codec/hw_backend.hpp"

namespace mirun::encode {

using namespace detail;

namespace {

bool unspecified_matrix_is_709() {
    static const bool value = base::env::value("MIRUN_RECV_UNSPEC_MATRIX") == "709";
    return value;
}

bool refuse_oversized(size_t size) {
    if (size <= Decoder::kMaxAccessUnit) return false;
    base::log::warn(kCodecTarget, "Decoder: アクセスユニットが上限 {} バイトを超えたため破棄します（細工疑い） size={}",
                    Decoder::kMaxAccessUnit, size);
    return true;
}

// The scaler's fast YUV-to-RGB rows go eight pixels at a time and leave a row's last few
// unwritten when they would run past it; other widths take its exact rows.
bool fast_rows(int width) { return width % 8 == 0; }

PacketPtr packet_of(ByteView bytes) {
    PacketPtr pkt(av_packet_alloc());
    if (!pkt || av_new_packet(pkt.get(), static_cast<int>(bytes.size())) < 0) return nullptr;
    if (!bytes.empty()) std::memcpy(pkt->data, bytes.data(), bytes.size());
    return pkt;
}

}  // namespace

std::pair<bool, bool> stream_colour(int colorspace, int color_range) {
    bool bt709;
    switch (colorspace) {
        case AVCOL_SPC_BT709:
            bt709 = true;
            break;
        case AVCOL_SPC_FCC:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
        case AVCOL_SPC_SMPTE240M:
            bt709 = false;
            break;
        default:
            bt709 = unspecified_matrix_is_709();
    }
    return {color_range == AVCOL_RANGE_JPEG, bt709};
}

namespace detail {

void record_timestamp(Decoder::Impl& d, int64_t ts) {
    d.timestamps.push_back(ts);
    while (d.timestamps.size() > Decoder::kMaxTimestamps) d.timestamps.pop_front();
}

std::expected<CodecCtxPtr, CodecError> alloc_decoder_context(const AVCodec* codec, const AVCodecParameters* params,
                                                             bool low_delay) {
    CodecCtxPtr ctx;
    if (params) {
        ctx.reset(avcodec_alloc_context3(nullptr));
        if (!ctx) return std::unexpected(CodecError::Ffmpeg(AVERROR(ENOMEM)));
        if (int r = avcodec_parameters_to_context(ctx.get(), params); r < 0)
            return std::unexpected(CodecError::Ffmpeg(r));
    } else {
        ctx.reset(avcodec_alloc_context3(codec));
        if (!ctx) return std::unexpected(CodecError::Ffmpeg(AVERROR(ENOMEM)));
    }
    if (low_delay) ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    return ctx;
}

}  // namespace detail

Decoder::Impl::~Impl() = default;

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;
Decoder::~Decoder() = default;

bool Decoder::is_hardware() const { return impl_->device != nullptr; }
const std::deque<int64_t>& Decoder::timestamps() const { return impl_->timestamps; }
std::vector<int64_t> Decoder::take_timestamps() {
    std::vector<int64_t> out(impl_->timestamps.begin(), impl_->timestamps.end());
    impl_->timestamps.clear();
    return out;
}

std::expected<Decoder, CodecError> Decoder::create(const AVCodecParameters* params, bool low_delay) {
    init_ffmpeg_logging();
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return std::unexpected(CodecError::NotFound("h264 decoder"));
    auto ctx = alloc_decoder_context(codec, params, low_delay);
    if (!ctx) return std::unexpected(ctx.error());
    auto d = std::make_unique<Impl>();
    // A live stream's pictures come out as they are decoded, so its bands are of the picture to show.
    if (low_delay) sample_in_bands(ctx->get(), *d);
    if (int r = avcodec_open2(ctx->get(), codec, nullptr); r < 0)
        return std::unexpected(CodecError::Ffmpeg(r));
    d->ctx = std::move(*ctx);
    d->frame.reset(av_frame_alloc());
    if (!d->frame) return std::unexpected(CodecError::Ffmpeg(AVERROR(ENOMEM)));
    return Decoder(std::move(d));
}

std::vector<DecodedFrame> Decoder::decode_sw(ByteView access_unit, std::vector<uint8_t> spare,
                                             bool alpha_packed, uint32_t reduce) {
    if (refuse_oversized(access_unit.size())) return {};
    PacketPtr pkt = packet_of(access_unit);
    if (!pkt) return {};
    // Bands sampled now are of the pictures this unit makes, and only those.
    impl_->bands = {.alpha_packed = alpha_packed, .reduce = reduce};
    if (avcodec_send_packet(impl_->ctx.get(), pkt.get()) < 0) return {};
    return receive_sw_frames(*impl_, std::move(spare), alpha_packed, reduce);
}

namespace detail {

// Planes as a decoded frame gives them.
struct Planes {
    const uint8_t* data[4] = {};
    int linesize[4] = {};
};

// to[x] = row[min(x * by + by / 2, last)] for x < w; sixteen at a time where a picture is halved
// or quartered, the middle byte of each pair or four.
void sample_row(const uint8_t* row, int last, int by, uint8_t* to, int w) {
    int x = 0;
    const __m128i low = _mm_set1_epi32(0xff);
    if (by == 4)
        for (; x + 16 <= w && (x + 16) * 4 - 1 <= last; x += 16) {
            const auto* p = reinterpret_cast<const __m128i*>(row + x * 4);
            __m128i q[4];
            for (int k = 0; k < 4; ++k) q[k] = _mm_and_si128(_mm_srli_epi32(_mm_loadu_si128(p + k), 16), low);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x),
                             _mm_packus_epi16(_mm_packs_epi32(q[0], q[1]), _mm_packs_epi32(q[2], q[3])));
        }
    if (by == 2)
        for (; x + 16 <= w && (x + 16) * 2 - 1 <= last; x += 16) {
            const auto* p = reinterpret_cast<const __m128i*>(row + x * 2);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to + x),
                             _mm_packus_epi16(_mm_srli_epi16(_mm_loadu_si128(p), 8),
                                              _mm_srli_epi16(_mm_loadu_si128(p + 1), 8)));
        }
    for (; x < w; ++x) to[x] = row[std::min(x * by + by / 2, last)];
}

using Reduction = Decoder::Impl::Reduction;

Reduction reduction_of(const AVFrame& f, bool alpha_packed, uint32_t reduce) {
    Reduction r{.width = f.width, .height = f.height, .fmt = static_cast<AVPixelFormat>(f.format)};
    // A packed picture's colour half is converted alone and its grey half read as luma: half the
    // conversion, and no second pass over the picture to unpack it. Halves of an odd height would
    // share chroma rows, and packing is full range, so anything else stays whole.
    r.unpack = alpha_packed && r.height % 4 == 0 && stream_colour(f.colorspace, f.color_range).first &&
               (r.fmt == AV_PIX_FMT_YUV420P || r.fmt == AV_PIX_FMT_YUVJ420P);
    r.rows = r.unpack ? r.height / 2 : r.height;
    // A packed picture's halves stay a whole number of chroma rows each.
    r.by = static_cast<int>(std::clamp<uint32_t>(reduce, 1, 16));
    while (r.by > 1 && r.unpack && (r.rows + r.by - 1) / r.by % 2) r.by /= 2;
    r.out_w = (r.width + r.by - 1) / r.by;
    r.out_rows = (r.rows + r.by - 1) / r.by;
    return r;
}

// Where the small planes of `r` lie in d.small: luma (with the grey rows below it when unpacking),
// then u, then v.
struct SmallPlanes {
    uint8_t* data[3];
    int linesize[3];
    Planes planes() const {
        return {{data[0], data[1], data[2], nullptr}, {linesize[0], linesize[1], linesize[2], 0}};
    }
};

SmallPlanes small_planes(Decoder::Impl& d, const Reduction& r) {
    const int cw = (r.out_w + 1) / 2, ch = (r.out_rows + 1) / 2;
    const int luma_rows = r.unpack ? 2 * r.out_rows : r.out_rows;
    d.small.resize(size_t(r.out_w) * luma_rows + 2 * size_t(cw) * ch);
    uint8_t* y = d.small.data();
    uint8_t* u = y + size_t(r.out_w) * luma_rows;
    uint8_t* v = u + size_t(cw) * ch;
    return {{y, u, v}, {r.out_w, cw, cw}};
}

// Every `by`-th texel of a 4:2:0 picture, and of the grey rows below its colour when unpacking,
// into `to` (small_planes'): the nearest texels, as the canvas takes them, of the picture made `by`
// times smaller a side. Only the small rows whose texels lie in the picture's rows [0, done_to)
// are taken, each part's from next[part] on, which then says how far the part got.
void sample_rows(const AVFrame& f, const Reduction& r, const SmallPlanes& to, int done_to, int (&next)[4]) {
    const int by = r.by, chroma_rows = (r.rows + 1) / 2, chroma_cols = (r.width + 1) / 2;
    const int cw = to.linesize[1], ch = (r.out_rows + 1) / 2;
    struct Part {
        const uint8_t* from;
        int stride, first_row, last_row, last_col;
        uint8_t* to;
        int w, h;
        bool chroma;
    };
    const Part parts[4] = {
        {f.data[0], f.linesize[0], 0, r.rows - 1, r.width - 1, to.data[0], r.out_w, r.out_rows, false},
        {f.data[0], f.linesize[0], r.rows, 2 * r.rows - 1, r.width - 1,
         to.data[0] + size_t(r.out_w) * r.out_rows, r.out_w, r.unpack ? r.out_rows : 0, false},
        {f.data[1], f.linesize[1], 0, chroma_rows - 1, chroma_cols - 1, to.data[1], cw, ch, true},
        {f.data[2], f.linesize[2], 0, chroma_rows - 1, chroma_cols - 1, to.data[2], cw, ch, true},
    };
    for (int k = 0; k < 4; ++k) {
        const Part& p = parts[k];
        for (int& n = next[k]; n < p.h; ++n) {
            const int row = std::min(p.first_row + n * by + by / 2, p.last_row);
            // A chroma row is final with both luma rows it covers.
            if ((p.chroma ? std::min(2 * row + 1, r.height - 1) : row) >= done_to) break;
            sample_row(p.from + ptrdiff_t(p.stride) * row, p.last_col, by, p.to + size_t(n) * p.w, p.w);
        }
    }
}

void on_band(AVCodecContext* ctx, const AVFrame* f, int* /*offset*/, int y, int /*type*/, int height) {
    auto& d = *static_cast<Decoder::Impl*>(ctx->opaque);
    auto& b = d.bands;
    if (y == 0) {
        const Reduction r = reduction_of(*f, b.alpha_packed, b.reduce);
        const bool planar_420 = r.fmt == AV_PIX_FMT_YUV420P || r.fmt == AV_PIX_FMT_YUVJ420P;
        b.picture = r.by > 1 && planar_420 ? f->data[0] : nullptr;
        b.shape = r;
        b.done_to = 0;
        std::fill(std::begin(b.next), std::end(b.next), 0);
    }
    // Bands out of order, or of another picture, leave it to be sampled whole.
    if (!b.picture || f->data[0] != b.picture || y != b.done_to || height <= 0) {
        b.picture = nullptr;
        return;
    }
    b.done_to = y + height;
    sample_rows(*f, b.shape, small_planes(d, b.shape), b.done_to, b.next);
}

void sample_in_bands(AVCodecContext* ctx, Decoder::Impl& d) {
    ctx->opaque = &d;
    ctx->draw_horiz_band = on_band;
    // Bands of the picture being decoded, not of the one before it.
    ctx->slice_flags |= SLICE_FLAG_CODED_ORDER;
}

// The small planes of `f`: those sampled as it was decoded where all its rows were and nothing was
// concealed in it after, else sampled now.
Planes sample_planes(Decoder::Impl& d, const AVFrame& f, const Reduction& r) {
    auto& b = d.bands;
    const bool banded = b.picture == f.data[0] && b.shape == r && b.done_to == f.height &&
                        !f.decode_error_flags && !(f.flags & AV_FRAME_FLAG_CORRUPT);
    b.picture = nullptr;
    const SmallPlanes to = small_planes(d, r);
    if (!banded) {
        int next[4] = {};
        sample_rows(f, r, to, f.height, next);
    }
    return to.planes();
}

size_t receive_sw_frames(Decoder::Impl& d, const SwFrameSink& sink, const std::function<void()>& failed,
                         bool alpha_packed, uint32_t reduce) {
    size_t delivered = 0;
    AVFrame* frame = d.frame.get();
    while (avcodec_receive_frame(d.ctx.get(), frame) >= 0) {
        record_timestamp(d, frame->best_effort_timestamp);
        const auto fmt = static_cast<AVPixelFormat>(frame->format);
        const auto colour = stream_colour(frame->colorspace, frame->color_range);
        const Reduction shape = reduction_of(*frame, alpha_packed, reduce);
        const bool unpack = shape.unpack;
        const int by = shape.by, out_w = shape.out_w, out_rows = shape.out_rows;
        const Decoder::Impl::ScalerKey key{out_w, out_rows, fmt};
        if (!d.scaler || d.scaler_key != key || d.colour != colour) {
            const int flags = SWS_BILINEAR | (fast_rows(out_w) ? 0 : SWS_ACCURATE_RND);
            SwsPtr scaler(sws_getContext(out_w, out_rows, fmt, out_w, out_rows, AV_PIX_FMT_BGRA, flags,
                                         nullptr, nullptr, nullptr));
            if (!scaler) {
                av_frame_unref(frame);
                return delivered;
            }
            const auto [full_range, bt709] = colour;
            sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601),
                                     full_range ? 1 : 0, sws_getCoefficients(SWS_CS_ITU709), 1, 0, 1 << 16, 1 << 16);
            base::log::info(kCodecTarget, "decode(SW): ストリーム宣言の色域で YUV→RGB 変換 full_range={} bt709={}",
                            full_range, bt709);
            d.scaler = std::move(scaler);
            d.scaler_key = key;
            d.colour = colour;
        }
        // Converted straight into the caller's rows: an intermediate frame and a second copy cost
        // more than the conversion itself at 1080p.
        uint8_t* dst = sink(static_cast<uint32_t>(out_w), static_cast<uint32_t>(out_rows), unpack);
        int stride[4] = {out_w * 4, 0, 0, 0};
        uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
        Planes in;
        std::copy_n(frame->data, 4, in.data);
        std::copy_n(frame->linesize, 4, in.linesize);
        if (dst && by > 1) in = sample_planes(d, *frame, shape);
        if (dst && unpack) {
            packed_planes_to_bgra(d.scaler.get(), in.data, in.linesize, static_cast<uint32_t>(out_w),
                                  static_cast<uint32_t>(2 * out_rows), dst, fast_rows(out_w));
            ++delivered;
        } else if (dst && sws_scale(d.scaler.get(), in.data, in.linesize, 0, out_rows, planes, stride) > 0) {
            ++delivered;
        } else if (dst && failed) {
            failed();
        }
        av_frame_unref(frame);
    }
    return delivered;
}

std::vector<DecodedFrame> receive_sw_frames(Decoder::Impl& d, std::vector<uint8_t> spare, bool alpha_packed,
                                            uint32_t reduce) {
    std::vector<DecodedFrame> out;
    receive_sw_frames(
        d,
        [&](uint32_t w, uint32_t h, bool unpacked) -> uint8_t* {
            auto& p = out.emplace_back();
            p.width = w;
            p.height = h;
            p.unpacked = unpacked;
            p.coded_width = static_cast<uint32_t>(d.frame->width);
            p.coded_height = static_cast<uint32_t>(d.frame->height);
            p.data = std::exchange(spare, {});
            p.data.resize(size_t(w) * 4 * h);
            return p.data.data();
        },
        [&] { out.pop_back(); }, alpha_packed, reduce);
    return out;
}

}  // namespace detail

std::expected<Decoder, CodecError> Decoder::new_hw(std::shared_ptr<hw::HwDevice> device,
                                                   const AVCodecParameters* params, bool low_delay) {
    return detail::new_hw_decoder(hw::d3d11va_decode_backend(), std::move(device), params, low_delay);
}

std::expected<Decoder, CodecError> detail::new_hw_decoder(std::shared_ptr<hw::HwDecodeBackend> backend,
                                                          std::shared_ptr<hw::HwDevice> device,
                                                          const AVCodecParameters* params, bool low_delay) {
    init_ffmpeg_logging();
    if (!device) return std::unexpected(CodecError::Other("GetImmediateContext failed"));
    hw::enable_multithread_protection(*device);
    VideoCtxGuard guard;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (!codec) return std::unexpected(CodecError::NotFound("h264 decoder"));
    auto ctx = alloc_decoder_context(codec, params, low_delay);
    if (!ctx) return std::unexpected(ctx.error());
    if (auto r = backend->attach(ctx->get(), *device); !r) return std::unexpected(r.error());
    base::log::debug(kCodecTarget, "[hw_d3d11] Decoder::new_hw: D3D11 device attached to FFmpeg context");
    if (int r = avcodec_open2(ctx->get(), codec, nullptr); r < 0) return std::unexpected(CodecError::Ffmpeg(r));
    if (!device->has_immediate_context())
        return std::unexpected(CodecError::Other("Failed to get immediate context: no immediate context"));
    auto d = std::make_unique<Decoder::Impl>();
    d->ctx = std::move(*ctx);
    d->frame.reset(av_frame_alloc());
    if (!d->frame) return std::unexpected(CodecError::Ffmpeg(AVERROR(ENOMEM)));
    d->device = std::move(device);
    d->backend = std::move(backend);
    return Decoder(std::move(d));
}

namespace detail {

std::vector<DecodedTexture> push_hw(Decoder::Impl& d) {
    std::vector<DecodedTexture> out;
    AVFrame* frame = d.frame.get();
    while (avcodec_receive_frame(d.ctx.get(), frame) >= 0) {
        record_timestamp(d, frame->best_effort_timestamp);
        auto s = d.backend->surface_of(*frame);
        const auto w = static_cast<uint32_t>(frame->width), h = static_cast<uint32_t>(frame->height);
        const auto colour = stream_colour(frame->colorspace, frame->color_range);
        av_frame_unref(frame);
        if (!s.hw_format) {
            base::log::warn(kCodecTarget, "push_hw: frame format is not D3D11 (format: {})", s.format);
            continue;
        }
        std::shared_ptr<hw::HwTexture> surface = s.surface.texture;
        if (!surface) {
            base::log::warn(kCodecTarget, "push_hw: D3D11 texture pointer is null");
            continue;
        }
        base::log::debug(kCodecTarget, "[hw_d3d11] push_hw: decoded frame {}x{} (format=D3D11)", w, h);
        if (!d.processor || d.processor->in_width != w || d.processor->in_height != h) {
            if (d.processor)
                base::log::info(kCodecTarget, "[hw_d3d11] 受信解像度が {}x{} → {}x{} に変化 → VideoProcessor 再生成",
                                d.processor->in_width, d.processor->in_height, w, h);
            base::log::debug(kCodecTarget, "[hw_d3d11] Creating HwVideoProcessor for {}x{}", w, h);
            auto vp = hw::HwVideoProcessor::create(d.device, w, h, w, h);
            if (!vp) {
                base::log::error(kCodecTarget, "Failed to create HwVideoProcessor: {}", vp.error().text());
                continue;
            }
            base::log::debug(kCodecTarget, "[hw_d3d11] HwVideoProcessor created successfully");
            d.processor = std::move(*vp);
        }
        if (d.colour != colour) {
            base::log::info(kCodecTarget, "decode(HW): ストリーム宣言の色域で NV12→BGRA 変換 full_range={} bt709={}",
                            colour.first, colour.second);
            d.colour = colour;
        }
        auto bgra = hw::process_nv12_to_bgra(*d.processor, *d.device, *surface, s.surface.slice, colour.first,
                                             colour.second);
        if (!bgra) {
            base::log::error(kCodecTarget, "VideoProcessor process failed: {}", bgra.error().text());
            continue;
        }
        if (base::env::is_set("MIRUN_D3D_DEBUG")) hw::dump_texture(*d.device, **bgra, "Decoder Output (BGRA)");
        out.push_back({std::move(*bgra), w, h});
    }
    return out;
}

}  // namespace detail

std::vector<DecodedTexture> Decoder::decode(ByteView access_unit) {
    if (!impl_->device || refuse_oversized(access_unit.size())) return {};
    PacketPtr pkt = packet_of(access_unit);
    if (!pkt) return {};
    VideoCtxGuard guard;
    if (avcodec_send_packet(impl_->ctx.get(), pkt.get()) < 0) return {};
    return push_hw(*impl_);
}

std::vector<DecodedTexture> Decoder::drain_hw() {
    if (!impl_->device) return {};
    VideoCtxGuard guard;
    avcodec_send_packet(impl_->ctx.get(), nullptr);
    return push_hw(*impl_);
}

void Decoder::flush() {
    if (impl_->device) {
        VideoCtxGuard guard;
        avcodec_flush_buffers(impl_->ctx.get());
        return;
    }
    avcodec_flush_buffers(impl_->ctx.get());
}

}  // namespace mirun::encode
