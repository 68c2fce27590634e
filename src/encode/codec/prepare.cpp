// The codecs' one-time start-up, done ahead of the first join.
#include <chrono>

#include "base/log.hpp"
#include "encode/codec.hpp"

namespace mirun::encode {

// Runs one picture through an encoder and hands each access unit to a software decoder, so both
// have worked once before they are needed. Without any encoder the call still logs its line and
// returns false; true means the encoder that opened is a hardware one.
bool prepare_codecs(bool use_hardware) {
    constexpr uint32_t kWidth = 1280, kHeight = 720, kFps = 30;  // what a session opens at most, unpacked
    const auto start = std::chrono::steady_clock::now();
    const uint64_t rate = default_bitrate(0);
    auto enc = Encoder::create(kWidth, kHeight, "bgra", kWidth, kHeight, kFps, use_hardware, rate);
    if (!enc && use_hardware) enc = Encoder::create(kWidth, kHeight, "bgra", kWidth, kHeight, kFps, false, rate);
    size_t decoded = 0;
    if (enc) {
        auto dec = Decoder::create(nullptr, true);
        // One tight BGRA picture, 1280 * 720 * 4 = 3686400 bytes, matching the size the encoder
        // was opened with.
        const Bytes grey(size_t(kWidth) * kHeight * 4, 0x80);
        for (const auto& au : enc->push(grey))
            if (dec) decoded += dec->decode_sw(au.view()).size();
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    base::log::info(kCodecTarget, "コーデック準備 完了 encoder={} decoded={} ms={}", enc ? enc->name() : std::string("なし"),
                    decoded, ms);
    return enc && enc->hardware();
}

}  // namespace mirun::encode
