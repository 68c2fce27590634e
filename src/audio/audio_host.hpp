#pragma once
// The audio capture layer the microphone thread stands on: devices, their default input
// configuration and input streams. PortAudio serves it on real machines; a scripted host serves
// tests (this machine has no sound card).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::audio {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };
const char* sample_format_name(SampleFormat f);
size_t sample_format_bytes(SampleFormat f);

struct InputConfig {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
};

// Called on the layer's own thread with interleaved samples in the stream's format; `samples`
// counts single samples (frames × channels).
using DataHandler = std::function<void(const void* data, size_t samples)>;
using ErrorHandler = std::function<void(const std::string& error)>;

// Capture runs from play() until the stream is released.
class InputStream {
public:
    virtual ~InputStream() = default;
    virtual std::expected<void, std::string> play() = 0;
};

class InputDevice {
public:
    virtual ~InputDevice() = default;
    virtual std::optional<std::string> name() const = 0;
    virtual std::expected<InputConfig, std::string> default_input_config() const = 0;
    virtual std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(
        const InputConfig& config, DataHandler data, ErrorHandler error) = 0;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // Short name put before the layer's own error texts ("portaudio: ...").
    virtual std::string_view layer_name() const = 0;
    virtual std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() = 0;
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

std::shared_ptr<AudioHost> make_portaudio_host();

// The host every capture uses: PortAudio unless a test or MIRUN_FAKE_MIC installed another.
std::shared_ptr<AudioHost> audio_host();
void set_audio_host(std::shared_ptr<AudioHost> host);

}  // namespace mirun::audio
