#pragma once
// Internal to the codec layer: the decoder's state.
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "encode/codec/ffmpeg_util.hpp"

namespace mirun::encode {

namespace hw {
class HwVideoProcessor;
class HwDecodeBackend;
}  // namespace hw

struct Decoder::Impl {
    detail::CodecCtxPtr ctx;
    detail::FramePtr frame;
    // Hardware decoder only.
    std::shared_ptr<hw::HwDevice> device;
    std::shared_ptr<hw::HwDecodeBackend> backend;
    std::unique_ptr<hw::HwVideoProcessor> processor;
    // Software decoder only.
    detail::SwsPtr scaler;
    struct ScalerKey {
        int src_w = 0, src_h = 0;
        AVPixelFormat src_fmt = AV_PIX_FMT_NONE;
        bool operator==(const ScalerKey&) const = default;
    } scaler_key;
    std::vector<uint8_t> small;  // the planes of a picture made smaller, before its conversion
    // How a picture is made smaller: it depends on the picture and on what was asked for it.
    struct Reduction {
        int width = 0, height = 0;
        AVPixelFormat fmt = AV_PIX_FMT_NONE;
        bool unpack = false;  // a packed picture's colour half converted alone, its grey half read as luma
        int rows = 0;         // rows of colour: the picture's, or its colour half's
        int by = 1;           // each side made this many times smaller
        int out_w = 0, out_rows = 0;
        bool operator==(const Reduction&) const = default;
    };
    // The picture being decoded, sampled into `small` row by row as the decoder finishes its rows,
    // while they are still in cache: a picture read back whole afterwards comes from memory.
    struct Bands {
        bool alpha_packed = false;
        uint32_t reduce = 1;
        const uint8_t* picture = nullptr;  // its luma plane; null: nothing sampled to use
        Reduction shape;
        int done_to = 0;   // its rows [0, done_to) are final and sampled
        int next[4] = {};  // the next small row of each part: colour luma, grey luma, u, v
    } bands;
    std::optional<std::pair<bool, bool>> colour;  // (full_range, bt709) last used
    std::deque<int64_t> timestamps;

    ~Impl();
};

namespace detail {
// Has the software decoder `ctx` of `d` sample each picture as its rows are decoded.
void sample_in_bands(AVCodecContext* ctx, Decoder::Impl& d);
void record_timestamp(Decoder::Impl& d, int64_t ts);
std::expected<CodecCtxPtr, CodecError> alloc_decoder_context(const AVCodec* codec, const AVCodecParameters* params,
                                                             bool low_delay);
// Gives each ready picture to `sink`, which returns where its BGRA rows (width x 4 bytes, top
// first) go, or null to drop it; `failed` hears of a picture whose conversion failed after all.
// The count converted is returned. `alpha_packed`: pictures are packed, and each is given unpacked
// where its size allows (`unpacked` then, and `height` the colour half's).
using SwFrameSink = std::function<uint8_t*(uint32_t width, uint32_t height, bool unpacked)>;
// `reduce` as Decoder::decode_sw's.
size_t receive_sw_frames(Decoder::Impl& d, const SwFrameSink& sink, const std::function<void()>& failed,
                         bool alpha_packed = false, uint32_t reduce = 1);
std::vector<DecodedFrame> receive_sw_frames(Decoder::Impl& d, std::vector<uint8_t> spare = {},
                                            bool alpha_packed = false, uint32_t reduce = 1);
std::vector<DecodedTexture> push_hw(Decoder::Impl& d);
}  // namespace detail
}  // namespace mirun::encode
