#pragma once
// Microphone capture on the thread "mirun-mic": the chosen input device turned into 48 kHz stereo,
// cut into 20 ms blocks, each Opus-encoded and handed with its level to a block handler.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.hpp"

namespace mirun::audio {

struct AudioError {
    enum class Kind { DeviceNotFound, Capture, Codec, NoInitReply };
    Kind kind = Kind::NoInitReply;
    std::string detail;  // DeviceNotFound: the detail; Capture: "layer: text"; Codec: "call: error"
    std::string display() const;
};

// Called on the capture thread once per encoded block: the packet (nobody uses it) and the
// block's level, the RMS of the mono mix in full-scale units.
using BlockHandler = std::function<void(std::vector<uint8_t> packet, float level)>;

// Handle of a running capture. Releasing it tells the thread to stop (seen within ~100 ms).
class MicCapture {
public:
    MicCapture() = default;
    explicit MicCapture(std::shared_ptr<std::atomic<bool>> stop) : stop_(std::move(stop)) {}
    MicCapture(MicCapture&&) noexcept = default;
    MicCapture& operator=(MicCapture&& o) noexcept {
        if (this != &o) {
            release();
            stop_ = std::move(o.stop_);
        }
        return *this;
    }
    MicCapture(const MicCapture&) = delete;
    MicCapture& operator=(const MicCapture&) = delete;
    ~MicCapture() { release(); }

private:
    void release() {
        if (stop_) stop_->store(true, std::memory_order_relaxed);
        stop_.reset();
    }
    std::shared_ptr<std::atomic<bool>> stop_;
};

// How long a start waits for the thread's report before giving up with NoInitReply; a hung
// device must not freeze the caller (the UI thread, for the device commands).
inline constexpr std::chrono::milliseconds kMicStartWait{5000};

// Starts "mirun-mic" on the current audio host and waits for its start report.
std::expected<MicCapture, AudioError> start_mic_capture(std::optional<std::string> device, BlockHandler handler,
                                                        std::chrono::milliseconds wait_limit = kMicStartWait);

using StereoFrame = std::array<float, 2>;

struct ResampleState {
    std::vector<StereoFrame> pending;
    double ratio = 1.0;  // device rate / 48000
    double pos = 0.0;
};
std::vector<StereoFrame> resample_to_48k(ResampleState& st, std::vector<StereoFrame> frames);
std::vector<StereoFrame> keep_first_two_channels(const std::vector<float>& samples, uint16_t channels);
// Samples of a delivered buffer as floats: i16 x/32768, u16 (x-32768)/32768, f32 unchanged.
std::vector<float> convert_input_samples(const void* data, size_t samples, SampleFormat format);

inline constexpr size_t kBlockFrames = 960;

}  // namespace mirun::audio
