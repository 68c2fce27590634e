// The H.264 encoder: candidate selection, codec settings, the h264_metadata filter, the
// SPS/PPS cache in front of IDRs and forced IDRs. The texture flavour lives in texture_encoder.cpp.
#include <chrono>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "base/env.hpp"
#include "base/log.hpp"
#include "encode/codec/bgra_to_i420.hpp"
#include "encode/codec/encoder_impl.hpp"
#include "encode/codec/hw_backend.hpp"
#include "encode/codec/unopenable_encoders.hpp"

namespace mirun::encode {

using namespace detail;

namespace {
// Order matters: open_first tries these from left to right and stops at the first that opens. An
// override from hw_encoder_override replaces the whole list.
constexpr std::string_view kMemoryHwEncoders[] = {"h264_amf", "h264_nvenc", "h264_qsv"};
}  // namespace

// Sizes are counted in 16x16 macroblocks, rounded up, since H.264 levels limit macroblocks per
// frame and per second. 1920x1080 is 120 x 68 = 8160 of them, which at 30 fps makes 244800 a
// second.
std::vector<EncoderOption> encoder_options(std::string_view name, uint32_t width, uint32_t height, uint32_t fps) {
    const uint64_t mb = ((uint64_t{width} + 15) / 16) * ((uint64_t{height} + 15) / 16);
    const uint64_t rate = mb * fps;
    if (name == "h264_qsv") return {{"preset", "veryfast"}, {"async_depth", "1"}, {"forced_idr", "1"}};
    if (name == "h264_nvenc") {
        // 1280x720 is 3600 macroblocks: at 30 fps the rate is exactly 108000 and "3.1" still fits,
        // at 60 fps it is 216000 and "3.2" is chosen. Beyond both limits the encoder picks the
        // level itself.
        std::string level = (mb <= 3600 && rate <= 108000) ? "3.1" : (mb <= 5120 && rate <= 216000) ? "3.2" : "auto";
        return {{"preset", "p1"},     {"tune", "ull"},         {"rc", "cbr"},      {"forced-idr", "1"},
                {"profile", "baseline"}, {"level", level},     {"zerolatency", "1"}, {"delay", "0"}};
    }
    // Reached by h264_amf and by whatever name is not matched above. 1920x1080 at 30 fps (244800 a
    // second) stays within "4.0"; at 60 fps it needs 489600 and gets "4.2".
    std::string level = mb <= 3600 ? "3.1" : rate <= 245760 ? "4.0" : "4.2";
    // header_spacing is counted in frames, so fps makes it one second, the same distance as
    // gop_size in open_encoder.
    return {{"usage", "ultralowlatency"}, {"quality", "speed"}, {"profile", "constrained_baseline"},
            {"level", level},             {"rc", "cbr"},        {"forced_idr", "1"},
            {"header_spacing", std::to_string(fps)}};
}

// Zero means unset and gives 4 Mbit/s. The widening comes before the multiplication, as more than
// 4294967 kbps would overflow 32 bits.
uint64_t default_bitrate(uint32_t kbps) { return kbps == 0 ? 4'000'000 : uint64_t{kbps} * 1000; }

// Splits a budget of 4.5 Mbit/s, scaled with the base rate, among the receivers. With a base of
// 4000000 the scale is 1: one receiver gets the cap of 4000000, three get 1500000 each, and forty
// would get 112500 but are held at the floor of 150000. Zero receivers count as one, so the
// division is defined.
uint64_t adaptive_bitrate(uint64_t base_bitrate, uint64_t receivers) {
    if (base::env::value("MIRUN_ADAPTIVE_BITRATE") == "0") return base_bitrate;
    double base = static_cast<double>(base_bitrate);
    // The clamp keeps the cap between 400000 and 16000000, so the floor of 150000 below can never
    // exceed it. A base under 400000 is therefore scaled as if it were 400000, and the result may
    // be higher than the base.
    double scale = std::clamp(base / 4'000'000.0, 0.1, 4.0);
    double cap = 4'000'000.0 * scale;
    double share = scale * 4'500'000.0 / static_cast<double>(std::max<uint64_t>(receivers, 1));
    return static_cast<uint64_t>(std::min(cap, std::max(150'000.0, share)));
}

namespace detail {

bool is_software_encoder(std::string_view name) {
    for (auto n : kSoftwareEncoders)
        if (n == name) return true;
    return false;
}

// Options that give a software encoder opened through FFmpeg the contract of ours (X264Session):
// constrained baseline, keyframes only where asked (no scene cuts), no frame delay, IDR on every
// forced keyframe. FFmpeg's libx264 still stands in for hardware encoders in tests.
std::vector<EncoderOption> software_options(std::string_view name) {
    if (name == "libx264")
        return {{"profile", "baseline"}, {"preset", "ultrafast"}, {"tune", "zerolatency"},
                {"forced-idr", "1"},     {"x264-params", "scenecut=0"}};
    // Given to every software name but libx264. Frame skipping is off so that rate control does
    // not answer a tight bitrate by dropping pushed frames.
    return {{"profile", "constrained_baseline"}, {"rc_mode", "bitrate"}, {"allow_skip_frames", "0"}};
}

// Builds and opens an FFmpeg encoder without touching any Encoder state, so a failed attempt
// leaves nothing behind: the context is owned by `ctx` from its allocation and freed on each early
// return. A non-null `hw_frames` selects texture input, otherwise frames come from memory.
std::expected<CodecCtxPtr, CodecError> open_encoder(const OpenSettings& s) {
    const AVCodec* codec = avcodec_find_encoder_by_name(s.name.c_str());
    if (!codec) return std::unexpected(CodecError::NotFound(s.name));
    CodecCtxPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx) return std::unexpected(CodecError::Ffmpeg(AVERROR(ENOMEM)));
    if (codec->type != AVMEDIA_TYPE_VIDEO) return std::unexpected(CodecError::Ffmpeg(AVERROR_INVALIDDATA));
    const bool qsv = s.name == "h264_qsv";
    ctx->width = static_cast<int>(s.width);
    ctx->height = static_cast<int>(s.height);
    // The caller must supply frames in this format. Encoder::create reads it back from the context
    // to choose the scaler's output, so NV12 for h264_qsv needs no special case there.
    ctx->pix_fmt = s.hw_frames ? av_get_pix_fmt("d3d11") : qsv ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    // These tags describe pixels converted elsewhere and must agree with that conversion: BT.709
    // at full range (JPEG), as create sets up its scaler. A mismatch would shift colours or
    // contrast at the viewer.
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_JPEG;
    // One tick is one frame, which is why the pts can simply grow by one per push. fps must not be
    // zero; create raises it to at least 1.
    ctx->time_base = AVRational{1, static_cast<int>(s.fps)};
    ctx->framerate = AVRational{static_cast<int>(s.fps), 1};
    ctx->gop_size = static_cast<int>(s.fps);
    // Without B-frames, packets leave in the order the frames went in and no frame waits for a
    // later one.
    ctx->max_b_frames = 0;
    ctx->bit_rate = static_cast<int64_t>(s.bitrate);
    ctx->profile = FF_PROFILE_H264_CONSTRAINED_BASELINE;
    if (qsv && !s.hw_frames) ctx->rc_max_rate = static_cast<int64_t>(s.bitrate);
    if (s.hw_frames) {
        // New references, owned and released by the context; the caller keeps its own.
        ctx->hw_frames_ctx = av_buffer_ref(s.hw_frames);
        ctx->hw_device_ctx = av_buffer_ref(s.hw_device);
    }
    auto opts = s.hardware ? encoder_options(s.name, s.width, s.height, s.fps) : software_options(s.name);
    AVDictionary* dict = nullptr;
    // av_dict_set copies key and value with flags of 0, so the dictionary does not depend on
    // `opts`.
    for (const auto& o : opts) av_dict_set(&dict, o.key.c_str(), o.value.c_str(), 0);
    // avcodec_open2 leaves in `dict` the options the codec did not know, without failing because
    // of them. The dictionary is thus freed after success and failure alike.
    int ret = avcodec_open2(ctx.get(), codec, &dict);
    av_dict_free(&dict);
    if (ret < 0) return std::unexpected(CodecError::Ffmpeg(ret));
    return ctx;
}

// Makes the filter that writes the colour description into the stream's SPS, whatever the encoder
// put there. `ctx` must already be open, since its parameters, extradata included, become the
// filter's input parameters.
std::expected<BsfPtr, CodecError> new_h264_metadata_filter(const AVCodecContext* ctx) {
    const AVBitStreamFilter* filter = av_bsf_get_by_name("h264_metadata");
    if (!filter) return std::unexpected(CodecError::NotFound("h264_metadata bsf"));
    AVBSFContext* raw = nullptr;
    if (av_bsf_alloc(filter, &raw) < 0 || !raw) return std::unexpected(CodecError::Other("av_bsf_alloc failed"));
    // Owned from here on, so the failures below free it.
    BsfPtr bsf(raw);
    if (avcodec_parameters_from_context(bsf->par_in, ctx) < 0)
        return std::unexpected(CodecError::Other("parameters_from_context failed"));
    bsf->time_base_in = ctx->time_base;
    // Options must be set before av_bsf_init, which reads them. The value 1 means full range for
    // the flag and BT.709 for the three others, the same as the context's tags in open_encoder.
    av_opt_set_int(bsf->priv_data, "video_full_range_flag", 1, 0);
    av_opt_set_int(bsf->priv_data, "colour_primaries", 1, 0);
    av_opt_set_int(bsf->priv_data, "transfer_characteristics", 1, 0);
    av_opt_set_int(bsf->priv_data, "matrix_coefficients", 1, 0);
    if (av_bsf_init(bsf.get()) < 0) return std::unexpected(CodecError::Other("av_bsf_init failed"));
    return bsf;
}

// Takes the captured FFmpeg lines out of the log, so call it once per attempt and before the next
// one starts.
std::string attempt_failure(const std::string& name, const CodecError& err) {
    std::string text = fmt::format("{}: open 失敗: {}", name, err);
    std::string lines = take_ffmpeg_log();
    if (!lines.empty()) text += fmt::format(" [{}]", lines);
    return text;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Tries the candidates in order until `open` succeeds; `open` itself installs the encoder into
// `e`. The returned text tells of every attempt, also after a success, so callers learn the
// outcome from what `e` holds. `accepted` is a runtime format string for the name, `rejected` one
// for the name and the error.
std::string open_first(Encoder::Impl& e, const std::vector<std::string>& candidates,
                       std::string_view accepted, std::string_view rejected,
                       const std::function<std::expected<void, CodecError>(const std::string&)>& open,
                       CandidateMemory memory) {
    std::vector<std::string> attempts;
    for (const auto& name : candidates) {
        if (memory.encoders) {
            // A failure already remembered is not tried again, but its earlier text joins the
            // report, so the report still explains why the candidate was passed over.
            if (auto known = memory.encoders->failure(name)) {
                base::log::debug(kCodecTarget, "エンコーダ {} はこの実行で開けなかったため省略", name);
                attempts.push_back(std::move(*known));
                continue;
            }
        }
        (void)take_ffmpeg_log();
        auto opened = open(name);
        if (opened) {
            base::log::info(kCodecTarget, fmt::runtime(accepted), name);
            attempts.push_back(name + ": 採用");
            e.name = name;
            if (memory.encoders) memory.encoders->opened(name);
            break;
        }
        base::log::info(kCodecTarget, fmt::runtime(rejected), name, opened.error().message());
        // The FFmpeg log was emptied just before `open`, so the lines collected here belong to
        // this attempt.
        attempts.push_back(attempt_failure(name, opened.error()));
        // The remembered text is the one just added to the report. The last argument is true for
        // hardware candidates and for a codec FFmpeg does not have; a software encoder that exists
        // but failed to open passes false.
        if (memory.encoders)
            memory.encoders->failed(name, attempts.back(),
                                    memory.hardware || opened.error().kind() == CodecError::Kind::NotFound);
    }
    return join(attempts, " / ");
}

// Drains the encoder through the metadata filter. Any non-zero result ends the loop, be it "needs
// more input" or an error, so an empty list is normal while the encoder is still holding a frame.
std::vector<AccessUnit> receive_packets(Encoder::Impl& e) {
    std::vector<AccessUnit> out;
    PacketPtr pkt(av_packet_alloc());
    PacketPtr filtered(av_packet_alloc());
    while (avcodec_receive_packet(e.ctx.get(), pkt.get()) == 0) {
        // On success the filter takes over the packet's reference and leaves `pkt` blank for
        // reuse; after a failure it is still ours and must be released here.
        if (av_bsf_send_packet(e.bsf.get(), pkt.get()) < 0) {
            av_packet_unref(pkt.get());
            continue;
        }
        while (av_bsf_receive_packet(e.bsf.get(), filtered.get()) == 0) {
            if (filtered->size > 0 && filtered->data) {
                // A packet may hold several access units, and each is checked for its own
                // parameter sets.
                for (auto& au : split_access_units(ByteView(filtered->data, static_cast<size_t>(filtered->size))))
                    out.push_back(with_parameter_sets(e, std::move(au)));
            }
            av_packet_unref(filtered.get());
        }
    }
    return out;
}

// Makes IDRs decodable on their own, for a receiver that joins late or lost data. A unit with its
// own SPS/PPS refreshes the cache and passes unchanged, an IDR without them gets the cached ones
// in front, and others pass as they are. Units must come in stream order, or an IDR could get
// outdated sets.
AccessUnit with_parameter_sets(Encoder::Impl& e, Bytes au) {
    if (has_sps_pps(au)) {
        Bytes sets = extract_sps_pps(au);
        // If nothing could be extracted, the earlier cache stays in use.
        if (!sets.empty()) {
            base::log::debug(kCodecTarget, "SPS/PPS キャッシュを更新しました (size={})", sets.size());
            e.sps_pps_cache.emplace(std::move(sets));
        }
        return AccessUnit(std::move(au));
    }
    if (contains_idr(au)) {
        if (e.sps_pps_cache) {
            base::log::debug(kCodecTarget, "IDR AU の先頭に SPS/PPS キャッシュを付与します (cache={}, au={})",
                             e.sps_pps_cache->size(), au.size());
            // A copy, as the cache must serve later IDRs too. A cache of 30 bytes and a unit of
            // 5000 give 5030.
            Bytes joined = e.sps_pps_cache->bytes();
            joined.insert(joined.end(), au.begin(), au.end());
            return AccessUnit(std::move(joined));
        }
        base::log::warn(kCodecTarget,
                        "IDR AU が出力されましたが SPS/PPS キャッシュがありません。映像が乱れる可能性があります。");
    }
    return AccessUnit(std::move(au));
}

// Steps shared by both inputs before a frame is submitted: a pending forced IDR and the
// keyframe decision. Returns whether the frame is to be flagged as a keyframe.
bool take_keyframe_request(Encoder& enc, Encoder::Impl& e) {
    // h264_amf gets its IDR by being reopened, since a fresh encoder starts with one, and its
    // frame is not flagged. Other hardware encoders get the flag only on request and otherwise
    // follow their own GOP.
    const bool forced = enc.force_idr;
    const bool amf = e.hardware && e.name == "h264_amf";
    if (forced) {
        base::log::info(kCodecTarget, "PLI 要求による強制 IDR 生成フラグ発動 (pts={})", e.pts);
        if (amf) {
            if (auto r = reinit_encoder(enc); !r)
                base::log::warn(kCodecTarget, "エンコーダ再初期化失敗: {}", r.error());
        }
    }
    bool key = false;
    if (e.hardware)
        key = amf ? false : forced;
    else
        key = (e.pts % (static_cast<int64_t>(e.fps) * e.keyframe_gap_s) == 0) || forced;
    // Cleared whatever happened above, so one request leads to one attempt and not to a reopening
    // at each frame.
    enc.force_idr = false;
    return key;
}

// The same AVFrame is used for push after push, so the marks of an earlier keyframe must be taken
// back. AV_PICTURE_TYPE_NONE leaves the choice to the encoder.
void mark_frame(AVFrame* frame, int64_t pts, bool key) {
    frame->pts = pts;
    if (key) {
        frame->key_frame = 1;
        frame->pict_type = AV_PICTURE_TYPE_I;
    } else {
        frame->key_frame = 0;
        frame->pict_type = AV_PICTURE_TYPE_NONE;
    }
}

}  // namespace detail

Encoder::Impl::~Impl() = default;

// Records the settings once everything is open. reinit_encoder reopens from these values, and the
// pushes take their row sizes from them.
void Encoder::Impl::set_up(uint32_t src_w, uint32_t src_h, uint32_t w, uint32_t h, uint32_t frame_rate, uint64_t rate,
                           bool hw, std::string report) {
    src_width = src_w;
    src_height = src_h;
    width = w;
    height = h;
    fps = frame_rate;
    bitrate = rate;
    hardware = hw;
    open_report = std::move(report);
}

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is a complete type, as destroying it requires. A moved-from Encoder
// has no Impl, and the accessors below do not check for that.
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const std::string& Encoder::open_report() const { return impl_->open_report; }
const std::string& Encoder::name() const { return impl_->name; }
bool Encoder::hardware() const { return impl_->hardware; }
uint64_t Encoder::bitrate() const { return impl_->bitrate; }

// The quantizer exists only beside our own software session, so its presence tells the two kinds
// apart. For FFmpeg encoders bitrate() keeps the rate they were opened with, which is also the
// rate reinit_encoder uses.
void Encoder::set_bitrate(uint64_t bitrate) {
    Impl& e = *impl_;
    // The software encoder takes the new rate at its next frame; others keep theirs.
    if (bitrate == 0 || bitrate == e.bitrate || !e.quantizer) return;
    e.bitrate = bitrate;
    e.quantizer->set_bitrate(bitrate);
}
// Takes effect at the next frame without reopening, because take_keyframe_request does the
// scheduling. The session is opened with kLongestKeyframeGap, so a gap within this clamp stays
// inside the session's own limit. The lower bound of 1 keeps the modulo there from dividing by
// zero.
void Encoder::set_keyframe_gap(uint32_t seconds) {
    if (impl_->name != "libx264") return;
    impl_->keyframe_gap_s = std::clamp<uint32_t>(seconds, 1, kLongestKeyframeGap);
}
uint32_t Encoder::fps() const { return impl_->fps; }
int64_t Encoder::pts() const { return impl_->pts; }
uint32_t Encoder::width() const { return impl_->width; }
uint32_t Encoder::height() const { return impl_->height; }
// Empty until a unit with parameter sets has come out, and again after a reinit.
const std::optional<AccessUnit>& Encoder::sps_pps_cache() const { return impl_->sps_pps_cache; }

namespace {

// The software encoder's session for e, in place of any it had.
std::expected<void, CodecError> open_session(Encoder::Impl& e, uint32_t width, uint32_t height, uint32_t fps) {
    // The session's quantizer bounds are those of FrameQuantizer, which picks the value for each
    // frame. An existing session is replaced only after the new one has opened.
    auto session = X264Session::open(width, height, fps, Encoder::kLongestKeyframeGap, FrameQuantizer::kFinest,
                                     FrameQuantizer::kCoarsest);
    if (!session) return std::unexpected(CodecError::Other(session.error()));
    e.x264 = std::move(*session);
    return {};
}

// Installs the candidate `s.name` into e: ours for the software H.264 encoder, else FFmpeg's.
std::expected<void, CodecError> open_candidate(Encoder::Impl& e, const OpenSettings& s) {
    // Sets either `x264` or `ctx`, and the rest of the code branches on which one is there. A
    // libx264 asked for as hardware goes through FFmpeg.
    if (!s.hardware && s.name == "libx264") return open_session(e, s.width, s.height, s.fps);
    auto ctx = open_encoder(s);
    if (!ctx) return std::unexpected(ctx.error());
    e.ctx = std::move(*ctx);
    return {};
}

}  // namespace

std::expected<Encoder, CodecError> Encoder::create(uint32_t src_width, uint32_t src_height,
                                                   std::string_view src_format, uint32_t width,
                                                   uint32_t height, uint32_t fps, bool use_hardware,
                                                   uint64_t bitrate) {
    init_ffmpeg_logging();
    // fps becomes the denominator of the time base and a factor of the keyframe interval, so it
    // cannot be zero.
    fps = std::max<uint32_t>(fps, 1);
    std::vector<std::string> candidates;
    if (use_hardware) {
        auto over = hw_encoder_override(kMemoryHwEncoders);
        candidates = over ? *over : std::vector<std::string>(std::begin(kMemoryHwEncoders), std::end(kMemoryHwEncoders));
    } else {
        candidates.assign(std::begin(kSoftwareEncoders), std::end(kSoftwareEncoders));
    }
    auto e = std::make_unique<Impl>();
    std::string report;
    {
        // One construction tries candidates at a time: the FFmpeg lines of an attempt stay its own,
        // and a probe already under way is waited for instead of repeated.
        static std::mutex trying;
        std::lock_guard l(trying);
        report = open_first(*e, candidates, "エンコーダとして {} を採用（SW フレーム入力）",
                            "エンコーダ {} は利用不可（次候補へ）: {}",
                            [&](const std::string& name) -> std::expected<void, CodecError> {
                                return open_candidate(*e, {name, width, height, fps, bitrate, use_hardware, nullptr,
                                                           nullptr});
                            },
                            CandidateMemory{&unopenable_encoders(), use_hardware});
    }
    // The report is filled after success as well, so the installed encoder is what counts. On
    // failure it becomes the error text, with the reason for each candidate.
    if (!e->ctx && !e->x264)
        return std::unexpected(CodecError::Other(fmt::format("利用可能なエンコーダがありません（{}）", report)));
    if (e->ctx) {
        auto bsf = new_h264_metadata_filter(e->ctx.get());
        if (!bsf) return std::unexpected(bsf.error());
        e->bsf = std::move(*bsf);
    } else {
        // Our session has no rate control of its own in this path: the quantizer turns bitrate,
        // frame rate and picture size into a QP per frame. The size is multiplied as size_t to
        // avoid a 32-bit overflow.
        e->quantizer.emplace(bitrate, fps, size_t{width} * height);
    }

    // Any format other than "bgra" is read as RGBA.
    const AVPixelFormat src_fmt = src_format == "bgra" ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA;
    const AVPixelFormat dst_fmt = e->ctx ? e->ctx->pix_fmt : AV_PIX_FMT_YUV420P;
    // Made even when sizes match and the direct conversion will be used, because start_push
    // refuses to go on without a scaler.
    e->scaler.reset(sws_getContext(static_cast<int>(src_width), static_cast<int>(src_height), src_fmt,
                                   static_cast<int>(width), static_cast<int>(height), dst_fmt, SWS_BILINEAR,
                                   nullptr, nullptr, nullptr));
    if (!e->scaler) return std::unexpected(CodecError::Ffmpeg(AVERROR_INVALIDDATA));
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Both sides use the BT.709 table and full range (the two 1s), matching the tags on the
    // frames. Brightness is 0, and 1 << 16 is 1.0 in 16.16 fixed point for contrast and
    // saturation.
    sws_setColorspaceDetails(e->scaler.get(), bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);

    e->src_frame.reset(av_frame_alloc());
    e->dst_frame.reset(av_frame_alloc());
    if (!e->src_frame || !e->dst_frame) return std::unexpected(CodecError::Ffmpeg(AVERROR(ENOMEM)));
    e->src_frame->format = src_fmt;
    e->src_frame->width = static_cast<int>(src_width);
    e->src_frame->height = static_cast<int>(src_height);
    e->dst_frame->format = dst_fmt;
    e->dst_frame->width = static_cast<int>(width);
    e->dst_frame->height = static_cast<int>(height);
    // Format and size must be set first, as they determine the buffers. Rows are aligned, so a
    // line may be longer than width x 4 bytes.
    if (int r = av_frame_get_buffer(e->src_frame.get(), 32); r < 0) return std::unexpected(CodecError::Ffmpeg(r));
    if (int r = av_frame_get_buffer(e->dst_frame.get(), 32); r < 0) return std::unexpected(CodecError::Ffmpeg(r));
    // With equal sizes and planar output no scaling is needed, and push converts straight from the
    // caller's pixels without filling src_frame.
    e->direct_i420 = src_width == width && src_height == height && dst_fmt == AV_PIX_FMT_YUV420P;
    e->src_bgra = src_fmt == AV_PIX_FMT_BGRA;
    e->dst_frame->color_range = AVCOL_RANGE_JPEG;
    e->dst_frame->color_primaries = AVCOL_PRI_BT709;
    e->dst_frame->color_trc = AVCOL_TRC_BT709;
    e->dst_frame->colorspace = AVCOL_SPC_BT709;

    e->set_up(src_width, src_height, width, height, fps, bitrate, use_hardware, std::move(report));
    return Encoder(std::move(e));
}

namespace {

// The checks of a push before its picture is converted, which take the keyframe request even when
// the frame is then refused; the request, or none when the push cannot go on.
std::optional<bool> start_push(Encoder& enc, Encoder::Impl& e, size_t size, size_t needed) {
    // Callers must tell an empty result from one holding false: empty means stop, false means go
    // on with an ordinary frame. Hence they test the optional first and read its value later.
    const char* missing = !e.scaler      ? "sws context required for SW push"
                          : !e.src_frame ? "src frame required for SW push"
                          : !e.dst_frame ? "dst frame required for SW push"
                                         : nullptr;
    if (missing) {
        base::log::error(kCodecTarget, "{}", missing);
        return std::nullopt;
    }
    const bool key = take_keyframe_request(enc, e);
    // A larger buffer is accepted and its excess ignored.
    if (size < needed) {
        base::log::warn(kCodecTarget, "Encoder::push: input size mismatch! ({} < {})", size, needed);
        return std::nullopt;
    }
    // The encoder may still hold a reference to the previous picture's buffers.
    if (av_frame_make_writable(e.dst_frame.get()) < 0) return std::nullopt;
    return key;
}

// Borrowed pointers. av_frame_make_writable may swap the buffers, so take the planes after
// start_push. Meant for three-plane pictures; NV12 has no third plane.
I420Planes planes_of(AVFrame* f) {
    return {f->data[0], f->data[1], f->data[2], f->linesize[0], f->linesize[1], f->linesize[2]};
}

// Where a conversion into the software encoder's picture marks the blocks it changes, if it is
// watched; the scaler's conversions mark nothing, so nothing is taken for still after them.
// `change`: where the picture differs from the one pushed before, as far as its maker knows.
uint8_t* changes_of(Encoder::Impl& e, const base::PictureChange& change = {}) {
    // Call it once per picture and before converting: it starts the map that send_picture closes
    // with finish(). FFmpeg encoders have no use for it and get null.
    if (!e.x264) return nullptr;
    const auto map = e.still.start(e.width, e.height);
    if (auto* rows = e.still.source()) rows->expect(change);
    return map.empty() ? nullptr : map.data();
}

// The scaler's input converted into the encoder's picture.
bool scale(Encoder::Impl& e) {
    // sws_scale returns the number of rows written, so zero or a negative value is a failure.
    AVFrame *src = e.src_frame.get(), *dst = e.dst_frame.get();
    const bool scaled = sws_scale(e.scaler.get(), src->data, src->linesize, 0, static_cast<int>(e.src_height),
                                  dst->data, dst->linesize) > 0;
    // A picture left half made is not the one the encoder was last given.
    if (!scaled) e.still.forget();
    return scaled;
}

// The converted picture of this push into the encoder.
std::vector<AccessUnit> send_picture(Encoder::Impl& e, bool key) {
    AVFrame* dst = e.dst_frame.get();
    if (e.x264) {
        // choose and took form a pair around the encode: the first gives the QP, the second
        // reports how many bytes it cost, which the choice for later frames can build on. The pts
        // advances even if nothing came out.
        const int qp = e.quantizer->choose(key);
        const auto bytes = e.x264->encode(planes_of(dst), e.pts++, key, qp, e.still.finish());
        e.quantizer->took(key, qp, bytes.size());
        // A picture the encoder may not have taken is no picture before.
        if (bytes.empty()) e.still.forget();
        std::vector<AccessUnit> out;
        // No metadata filter on this path; the units still pass the parameter set cache, as those
        // from FFmpeg do.
        for (auto& au : split_access_units(ByteView(bytes.data(), bytes.size())))
            out.push_back(with_parameter_sets(e, std::move(au)));
        return out;
    }
    mark_frame(dst, e.pts, key);
    // Advanced before sending, so a refused frame leaves a gap instead of a timestamp used twice.
    ++e.pts;
    if (avcodec_send_frame(e.ctx.get(), dst) < 0) return {};
    return receive_packets(e);
}

}  // namespace

// Expects rows without padding: 1280x720 needs 5120 x 720 = 3686400 bytes. An empty list can mean
// a refused frame, a failed conversion or an encoder that has nothing ready yet.
std::vector<AccessUnit> Encoder::push(ByteView frame, const base::PictureChange& change) {
    Impl& e = *impl_;
    const size_t row = size_t{e.src_width} * 4;
    const auto key = start_push(*this, e, frame.size(), row * e.src_height);
    if (!key) return {};
    if (e.direct_i420) {
        uint8_t* changes = changes_of(e, change);
        bgra_to_i420(frame.data(), row, e.src_bgra, e.src_width, e.src_height, planes_of(e.dst_frame.get()),
                     changes, e.still.source());
    } else {
        AVFrame* src = e.src_frame.get();
        // Copied row by row because the frame's lines may be padded while the caller's are not.
        for (uint32_t y = 0; y < e.src_height; ++y)
            std::memcpy(src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0], frame.data() + y * row, row);
        if (!scale(e)) return {};
    }
    return send_picture(e, *key);
}

// The canvas has half the encoder's source height, since the packed picture stacks two halves.
// With a src_height of 1440 the canvas has 720 rows, and its row y supplies rows y and 720 + y.
std::vector<AccessUnit> Encoder::push_packing(ByteView canvas, const base::PictureChange& change) {
    Impl& e = *impl_;
    const size_t row = size_t{e.src_width} * 4;
    const uint32_t rows = e.src_height / 2;
    const auto key = start_push(*this, e, canvas.size(), row * rows);
    if (!key) return {};
    // I420 has one chroma row for two picture rows, so the direct way needs an even half. With 721
    // rows, chroma row 360 would cover row 720 of the upper half and row 721 of the lower one; the
    // packed picture is then built first and converted whole.
    if (e.direct_i420 && rows % 2 == 0) {
        uint8_t* changes = changes_of(e, change);
        packed_to_i420(canvas.data(), row, e.src_bgra, e.src_width, rows, planes_of(e.dst_frame.get()),
                       changes, e.still.source());
    } else {
        // Packed into the scaler's input, where the plain path copies its frame.
        AVFrame* src = e.src_frame.get();
        const auto src_row = [&](uint32_t y) { return src->data[0] + static_cast<ptrdiff_t>(y) * src->linesize[0]; };
        for (uint32_t y = 0; y < rows; ++y) pack_alpha_row(canvas.data() + y * row, e.src_width, src_row(y), src_row(rows + y));
        if (e.direct_i420)
            bgra_to_i420(src->data[0], static_cast<size_t>(src->linesize[0]), e.src_bgra, e.src_width, e.src_height,
                         planes_of(e.dst_frame.get()), changes_of(e));
        else if (!scale(e))
            return {};
    }
    return send_picture(e, *key);
}

// Replaces the encoder with a fresh one of the same settings, whose first frame is an IDR. The pts
// is not reset, so timestamps run on across the change. The guard is held until return, and the
// wait for it is timed apart from the reopening.
std::expected<void, CodecError> reinit_encoder(Encoder& encoder) {
    using Clock = std::chrono::steady_clock;
    Encoder::Impl& e = *encoder.impl_;
    base::log::debug(kCodecTarget, "エンコーダを強制再起動して IDR を生成します");
    auto waited_from = Clock::now();
    VideoCtxGuard guard;
    auto lock_wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waited_from).count();
    if (lock_wait_ms > 50)
        base::log::warn(kCodecTarget, "reinit_encoder: VideoCtxGuard 取得待ちが長い（Blt とのスタベーション疑い） lock_wait_ms={}",
                        lock_wait_ms);
    else
        base::log::debug(kCodecTarget, "reinit_encoder: VideoCtxGuard 取得 lock_wait_ms={}", lock_wait_ms);
    auto started = Clock::now();
    if (e.x264) {
        if (auto r = open_session(e, e.width, e.height, e.fps); !r) return r;
        // The new session has seen no picture, so no block may count as unchanged from the one
        // before, and the cached SPS/PPS belong to the old stream.
        e.still.forget();
        e.sps_pps_cache.reset();
        return {};
    }
    const OpenSettings settings{e.name, e.width, e.height, e.fps, e.bitrate, e.hardware, nullptr, nullptr};
    // A texture encoder reopens on its existing hardware contexts.
    auto ctx = (e.hardware && e.backend) ? e.backend->open(settings) : open_encoder(settings);
    if (!ctx) return std::unexpected(ctx.error());
    // Encoder and filter are both ready before either is installed: if one fails, the old pair
    // stays in place and can go on encoding.
    auto bsf = new_h264_metadata_filter(ctx->get());
    if (!bsf) return std::unexpected(bsf.error());
    e.ctx = std::move(*ctx);
    e.bsf = std::move(*bsf);
    // Sets from the former encoder must not be put before the new one's IDRs; the cache fills
    // again from its output.
    e.sps_pps_cache.reset();
    auto reinit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
    base::log::info(kCodecTarget, "reinit_encoder 完了 lock_wait_ms={} reinit_ms={}", lock_wait_ms, reinit_ms);
    return {};
}

}  // namespace mirun::encode
