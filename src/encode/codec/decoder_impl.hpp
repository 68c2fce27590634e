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
    std::optional<std::pair<bool, bool>> colour;  // (full_range, bt709) last used
    std::deque<int64_t> timestamps;

    ~Impl();
};

namespace detail {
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
