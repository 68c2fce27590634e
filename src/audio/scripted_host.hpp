#pragma once
// A scripted audio host for tests and for the MIRUN_FAKE_MIC switch: devices with a chosen name,
// rate, channel count and sample format whose streams play a script of sample buffers.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.hpp"

namespace mirun::audio {

// Returns the bytes of buffer number `index` (interleaved samples in the device's format), or
// nothing when the script is over (the stream then stays silent).
using BufferScript = std::function<std::optional<std::vector<uint8_t>>(size_t index)>;

struct ScriptedDevice {
    std::optional<std::string> name;  // nothing = a name that cannot be read
    InputConfig config;
    std::optional<std::string> config_error;  // default_input_config fails with it
    std::optional<std::string> build_error;
    std::chrono::milliseconds build_delay{0};  // a device that is slow (or hung) to open
    std::optional<std::string> play_error;
    BufferScript script;
    std::chrono::microseconds pace{0};  // wait between buffers; 0 = as fast as the handler takes them
};

struct ScriptedHostSpec {
    std::vector<ScriptedDevice> devices;
    std::optional<size_t> default_device;  // index into devices; nothing = no default input
    std::optional<std::string> enumeration_error;
};

std::shared_ptr<AudioHost> make_scripted_host(ScriptedHostSpec spec);

// Encodes float samples (full scale 1.0) in a sample format, for scripts.
std::vector<uint8_t> encode_samples(const std::vector<float>& samples, SampleFormat format);

struct ToneSegment {
    float amplitude = 0;    // sine peak, full scale 1.0
    uint32_t millis = 0;    // 0 = forever
};
// A sine (440 Hz) played segment by segment on every channel, cut into buffers of
// `frames_per_buffer` frames.
BufferScript tone_script(InputConfig config, std::vector<ToneSegment> segments, size_t frames_per_buffer);

// Parses MIRUN_FAKE_MIC: "amp@ms,amp@ms,..." (ms 0 = forever) → a paced 48 kHz stereo F32 host
// with one default device "fake-mic". Nothing when the text does not parse.
std::shared_ptr<AudioHost> fake_mic_host_from(std::string_view text);

}  // namespace mirun::audio
