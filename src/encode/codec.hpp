#pragma once
// The H.264 codec layer over FFmpeg: shared set-up (log capture, the video-context lock, errors,
// the hardware-encoder override), the encoder and the decoder. FFmpeg types stay behind forward
// declarations so this header is cheap to include.
#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/picture_change.hpp"
#include "encode/annexb.hpp"

struct AVCodecParameters;

namespace mirun::encode {

inline constexpr const char* kCodecTarget = "mirun_encode::codec";

// --- errors ---

class CodecError {
public:
    enum class Kind { NotFound, Ffmpeg, Other };
    static CodecError NotFound(std::string name) { return {Kind::NotFound, std::move(name), 0}; }
    static CodecError Ffmpeg(int code) { return {Kind::Ffmpeg, {}, code}; }
    static CodecError Other(std::string text) { return {Kind::Other, std::move(text), 0}; }

    Kind kind() const { return kind_; }
    int code() const { return code_; }
    std::string message() const;  // "codec not found: {name}", "ffmpeg: {description}", or the text

private:
    CodecError(Kind k, std::string t, int c) : kind_(k), text_(std::move(t)), code_(c) {}
    Kind kind_;
    std::string text_;
    int code_;
};

// --- FFmpeg logging ---

// Once per process: FFmpeg logs errors only, through our callback.
void init_ffmpeg_logging();
// The buffered FFmpeg error lines (the newest 6), joined with " | "; empties the buffer.
std::string take_ffmpeg_log();

// --- the video-context lock ---

// Serialises every use of the compositor device's immediate context by video processing.
// Re-entrant for the holding thread, so FFmpeg may lock again through the callbacks below.
class VideoCtxGuard {
public:
    VideoCtxGuard();
    ~VideoCtxGuard();
    VideoCtxGuard(const VideoCtxGuard&) = delete;
    VideoCtxGuard& operator=(const VideoCtxGuard&) = delete;
};
// Callbacks for FFmpeg's hardware device context (`lock` / `unlock`); the argument is ignored.
void video_ctx_lock(void* lock_ctx) noexcept;
void video_ctx_unlock(void* lock_ctx) noexcept;

// MIRUN_HW_ENCODER as a list of allowed names, in the order written; nothing when unset.
std::optional<std::vector<std::string>> hw_encoder_override(std::span<const std::string_view> allowed);

// --- encoder ---

// One Annex-B access unit (start codes included) in an immutable shared buffer.
class AccessUnit {
public:
    explicit AccessUnit(Bytes bytes) : bytes_(std::make_shared<const Bytes>(std::move(bytes))) {}
    ByteView view() const { return *bytes_; }
    const Bytes& bytes() const { return *bytes_; }
    // The bytes without a copy, for handing on to the transport.
    const std::shared_ptr<const Bytes>& shared() const { return bytes_; }
    size_t size() const { return bytes_->size(); }

private:
    std::shared_ptr<const Bytes> bytes_;
};

struct EncoderOption {
    std::string key;
    std::string value;
    bool operator==(const EncoderOption&) const = default;
};
// Options of a hardware encoder, in the order they are set (includes the H.264 level rule).
std::vector<EncoderOption> encoder_options(std::string_view name, uint32_t width, uint32_t height, uint32_t fps);
// The bitrate in bits/s for the kilobits the program runs with; 0 gives 4,000,000.
uint64_t default_bitrate(uint32_t kbps);
// Target rate for n receivers from that bitrate (MIRUN_ADAPTIVE_BITRATE "0" turns adaptation off).
uint64_t adaptive_bitrate(uint64_t base_bitrate, uint64_t receivers);

// The software encoder candidates in the order tried: the preferred one, then the stand-in
// configured to the same contract.
inline constexpr std::string_view kSoftwareEncoders[] = {"libopenh264", "libx264"};

namespace hw {
class HwDevice;
class HwTexture;
}  // namespace hw

struct PixelCrop {
    uint32_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const PixelCrop&) const = default;
};

class Encoder {
public:
    // System-memory input: src_format "bgra" means BGRA, anything else RGBA.
    static std::expected<Encoder, CodecError> create(uint32_t src_width, uint32_t src_height,
                                                     std::string_view src_format, uint32_t width,
                                                     uint32_t height, uint32_t fps, bool use_hardware,
                                                     uint64_t bitrate);
    // Texture input on the compositor's device (hardware encoders only).
    static std::expected<Encoder, CodecError> new_hw_texture(std::shared_ptr<hw::HwDevice> device,
                                                             uint32_t src_width, uint32_t src_height,
                                                             uint32_t width, uint32_t height, uint32_t fps,
                                                             uint64_t bitrate);
    Encoder(Encoder&&) noexcept;
    Encoder& operator=(Encoder&&) noexcept;
    ~Encoder();

    // One packed frame of src_width x 4 bytes per row, src_height rows. `change`: where it differs
    // from the frame pushed before, when its maker keeps count; rows it leaves out are not looked at.
    std::vector<AccessUnit> push(ByteView frame, const base::PictureChange& change = {});
    // One canvas of straight alpha, src_height / 2 rows, sent as its AlphaPack frame (colour over
    // black above, alpha as grey below), which is made on the way into the encoder's planes.
    std::vector<AccessUnit> push_packing(ByteView canvas, const base::PictureChange& change = {});
    // One BGRA texture of the source size on the encoder's device.
    std::vector<AccessUnit> push_texture(const hw::HwTexture& texture);

    const std::string& open_report() const;
    const std::string& name() const;
    bool hardware() const;
    uint64_t bitrate() const;
    // A new target for the frames that follow, without a new keyframe; the software encoder only.
    void set_bitrate(uint64_t bitrate);
    // The software encoder's keyframes come every `seconds` (1 to kLongestKeyframeGap); a
    // requested keyframe still comes at once. Others keep theirs.
    static constexpr uint32_t kLongestKeyframeGap = 5;
    void set_keyframe_gap(uint32_t seconds);
    uint32_t fps() const;
    int64_t pts() const;
    uint32_t width() const;
    uint32_t height() const;
    const std::optional<AccessUnit>& sps_pps_cache() const;
    // Part of the source texture to encode; only read when the first texture is converted.
    std::optional<PixelCrop> source_crop;
    // A keyframe request pending for the next push.
    bool force_idr = false;

    struct Impl;
    explicit Encoder(std::unique_ptr<Impl> impl);  // Impl is only complete inside the codec layer

private:
    friend std::expected<void, CodecError> reinit_encoder(Encoder& encoder);
    std::unique_ptr<Impl> impl_;
};

// Re-creates the encoder context (same name, size, rate) so the next frame starts with an IDR.
std::expected<void, CodecError> reinit_encoder(Encoder& encoder);



// --- decoder ---

struct DecodedFrame {
    Bytes data;  // BGRA, width x 4 bytes per row, top row first
    uint32_t width = 0;
    uint32_t height = 0;
    // A packed picture given as its colour, straight, with the alpha of its grey half: `height`
    // is the colour half's.
    bool unpacked = false;
    // The picture as coded, before any reduction (a packed one's whole height).
    uint32_t coded_width = 0;
    uint32_t coded_height = 0;
};

struct DecodedTexture {
    std::shared_ptr<hw::HwTexture> texture;  // a new BGRA texture owned by the receiver
    uint32_t width = 0;
    uint32_t height = 0;
};

// How a decoded picture's YUV is read: (full_range, bt709), from the frame's declared
// AVColorSpace and AVColorRange (see MIRUN_RECV_UNSPEC_MATRIX for undeclared matrices).
std::pair<bool, bool> stream_colour(int colorspace, int color_range);

class Decoder {
public:
    // Access units larger than this are refused (the transport never assembles bigger ones).
    static constexpr size_t kMaxAccessUnit = 8u << 20;
    static constexpr size_t kMaxTimestamps = 64;

    // Software decoder; params are a demuxed stream's codec parameters or null (in-band SPS/PPS).
    static std::expected<Decoder, CodecError> create(const AVCodecParameters* params, bool low_delay);
    // Hardware decoder on the compositor's device.
    static std::expected<Decoder, CodecError> new_hw(std::shared_ptr<hw::HwDevice> device,
                                                     const AVCodecParameters* params, bool low_delay);
    Decoder(Decoder&&) noexcept;
    Decoder& operator=(Decoder&&) noexcept;
    ~Decoder();

    // `spare`: the storage of a picture the caller is done with, taken for the first new one.
    // `alpha_packed`: the stream is packed, and its pictures come unpacked where their size allows.
    // `reduce`: each picture comes that many times smaller a side (rounded up), for a layer that
    // shows no more of it.
    std::vector<DecodedFrame> decode_sw(ByteView access_unit, std::vector<uint8_t> spare = {},
                                        bool alpha_packed = false, uint32_t reduce = 1);
    std::vector<DecodedTexture> decode(ByteView access_unit);
    std::vector<DecodedTexture> drain_hw();
    void flush();
    bool is_hardware() const;

    // best_effort_timestamp of each picture received, oldest first, at most 64.
    const std::deque<int64_t>& timestamps() const;
    std::vector<int64_t> take_timestamps();

    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    Impl& impl() { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// --- start-up ---

// Tries the candidates of Encoder::create once at the largest plain publish size and decodes the
// first picture of the one that opened, so that a session's first encoder and decoder pay neither
// for what the codec libraries set up once nor for the candidates that cannot open on this
// machine (they are skipped from then on). Blocks for a while: call it off the threads that must
// stay responsive. True when a hardware encoder opened.
bool prepare_codecs(bool use_hardware);

}  // namespace mirun::encode

template <>
struct fmt::formatter<mirun::encode::CodecError> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mirun::encode::CodecError& e, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
