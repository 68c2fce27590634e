#pragma once
// Internal to the codec layer: the encoder's state and the steps both inputs share.
#include <functional>
#include <string>
#include <vector>

#include "encode/codec/ffmpeg_util.hpp"
#include "encode/codec/frame_quantizer.hpp"
#include "encode/codec/still_blocks.hpp"
#include "encode/codec/x264_session.hpp"

namespace mirun::encode {

namespace hw {
class HwVideoProcessor;
class HwTextureEncodeBackend;
}  // namespace hw

struct Encoder::Impl {
    std::string open_report;
    std::string name;
    detail::CodecCtxPtr ctx;
    detail::BsfPtr bsf;
    // The software encoder, in place of a codec context, and its rate.
    std::optional<X264Session> x264;
    std::optional<FrameQuantizer> quantizer;
    // Which blocks of its picture (dst_frame, which keeps the picture before until the next is
    // converted over it) stayed the same.
    StillBlocks still;
    uint32_t fps = 1;
    int64_t pts = 0;
    uint32_t keyframe_gap_s = 1;
    std::optional<AccessUnit> sps_pps_cache;
    uint64_t bitrate = 0;
    uint32_t src_width = 0, src_height = 0;
    uint32_t width = 0, height = 0;
    bool hardware = false;
    // System-memory input.
    detail::SwsPtr scaler;
    detail::FramePtr src_frame;
    detail::FramePtr dst_frame;
    // Same-size 4:2:0 input is converted by our own rows, not the scaler; the byte order then.
    bool direct_i420 = false;
    bool src_bgra = true;
    // Texture input.
    std::shared_ptr<hw::HwDevice> device;
    std::shared_ptr<hw::HwTextureEncodeBackend> backend;
    std::unique_ptr<hw::HwVideoProcessor> video_processor;

    void set_up(uint32_t src_w, uint32_t src_h, uint32_t w, uint32_t h, uint32_t frame_rate, uint64_t rate, bool hw,
                std::string report);
    ~Impl();
};

namespace detail {

struct OpenSettings {
    std::string name;
    uint32_t width = 0, height = 0, fps = 1;
    uint64_t bitrate = 0;
    bool hardware = false;
    AVBufferRef* hw_frames = nullptr;  // texture input: the frames pool and its device
    AVBufferRef* hw_device = nullptr;
};

bool is_software_encoder(std::string_view name);
std::vector<EncoderOption> software_options(std::string_view name);
std::expected<CodecCtxPtr, CodecError> open_encoder(const OpenSettings& settings);
std::expected<BsfPtr, CodecError> new_h264_metadata_filter(const AVCodecContext* ctx);
// "{name}: open 失敗: {err}" with the FFmpeg lines logged since the attempt began.
std::string attempt_failure(const std::string& name, const CodecError& err);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
class UnopenableEncoders;
// Where open_first remembers the candidates that cannot open: hardware candidates by any failure,
// software ones only when the build lacks them.
struct CandidateMemory {
    UnopenableEncoders* encoders = nullptr;
    bool hardware = false;
};
// Tries the candidates in order until `open` installs one into e, names e after it and returns the
// attempt report joined with " / ". With a memory, a candidate known not to open is not tried:
// its first attempt's text stands in the report.
std::string open_first(Encoder::Impl& e, const std::vector<std::string>& candidates,
                       std::string_view accepted, std::string_view rejected,
                       const std::function<std::expected<void, CodecError>(const std::string&)>& open,
                       CandidateMemory memory = {});
std::vector<AccessUnit> receive_packets(Encoder::Impl& e);
AccessUnit with_parameter_sets(Encoder::Impl& e, Bytes au);
bool take_keyframe_request(Encoder& enc, Encoder::Impl& e);
void mark_frame(AVFrame* frame, int64_t pts, bool key);

}  // namespace detail
}  // namespace mirun::encode
