/*
 * Provides the audio input layer on top of PortAudio and holds the one audio host that the process
 * uses. The host is chosen on first request: a fake microphone if the environment asks for one,
 * otherwise PortAudio, unless another was set before. A host hands out devices, which are no more
 * than PortAudio indices, and a device builds a stream that is opened first and started later by
 * play(). From then on PortAudio calls back with sample buffers, which go straight to the data
 * handler until the stream is destroyed.
 */
#include <alsa/asoundlib.h>
#include <portaudio.h>

#include <cstdarg>
#include <mutex>

#include "audio/audio_host.hpp"
#include "audio/scripted_host.hpp"
#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::audio {
namespace {

// ALSA prints every probe failure to stderr (dozens of lines on a machine without a card).
void quiet_alsa(const char*, int, const char*, int, const char*, ...) {}

// The static is initialised once, even with several threads calling, and its result is kept: after
// a failed Pa_Initialize later calls return false without another attempt.
bool pa_ready() {
    static const bool ok = [] {
        // Has to come before Pa_Initialize, which probes the ALSA devices and would otherwise
        // print its failures.
        snd_lib_error_set_handler(quiet_alsa);
        const PaError e = Pa_Initialize();
        if (e != paNoError) base::log::warn("mirun_audio", "Pa_Initialize: {}", Pa_GetErrorText(e));
        return e == paNoError;
    }();
    return ok;
}

std::string pa_text(PaError e) { return Pa_GetErrorText(e); }

// Formats without a PortAudio counterpart, such as U16 or F64, give 0, which names no format.
PaSampleFormat pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8: return paInt8;
        case SampleFormat::I16: return paInt16;
        case SampleFormat::I32: return paInt32;
        case SampleFormat::U8: return paUInt8;
        case SampleFormat::F32: return paFloat32;
        default: return 0;
    }
}

// Owns one PortAudio stream. PortAudio keeps the address of this object as callback data, so the
// object must stay where it is while the stream is open.
class PaStream final : public InputStream {
public:
    PaStream(PaDeviceIndex dev, InputConfig cfg, DataHandler data) : dev_(dev), cfg_(cfg), data_(std::move(data)) {}
    // Stop comes before close and before the members go away: once Pa_StopStream returns, the
    // callback no longer runs and data_ may be destroyed. The pointer is null if open() failed.
    ~PaStream() override {
        if (stream_) {
            Pa_StopStream(stream_);
            Pa_CloseStream(stream_);
        }
    }
    std::expected<void, std::string> open() {
        PaStreamParameters in{};
        in.device = dev_;
        in.channelCount = cfg_.channels;
        in.sampleFormat = pa_format(cfg_.format);
        in.suggestedLatency = Pa_GetDeviceInfo(dev_)->defaultLowInputLatency;
        // The null output parameters make this an input-only stream. The buffer size is left to
        // PortAudio and may vary between calls, so the handler must cope with any frame count.
        const PaError e = Pa_OpenStream(&stream_, &in, nullptr, cfg_.sample_rate, paFramesPerBufferUnspecified,
                                        paNoFlag, &PaStream::callback, this);
        if (e != paNoError) {
            // Keeps the destructor from stopping and closing a stream that was never opened.
            stream_ = nullptr;
            return std::unexpected(pa_text(e));
        }
        return {};
    }
    std::expected<void, std::string> play() override {
        const PaError e = Pa_StartStream(stream_);
        if (e != paNoError) return std::unexpected(pa_text(e));
        return {};
    }

private:
    // Runs on PortAudio's own thread, so a slow data handler holds up the audio.
    static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                        PaStreamCallbackFlags, void* user) {
        auto* self = static_cast<PaStream*>(user);
        // The handler counts samples over all channels, not frames: 480 stereo frames arrive as
        // 960. A call without input data is passed over.
        if (input) self->data_(input, size_t(frames) * self->cfg_.channels);
        return paContinue;
    }
    PaDeviceIndex dev_;
    InputConfig cfg_;
    DataHandler data_;
    ::PaStream* stream_ = nullptr;
};

// Holds only the index and asks PortAudio for the details at each call. An index means something
// only while PortAudio is initialised, which PaHost ensures before it makes a device.
class PaDevice final : public InputDevice {
public:
    explicit PaDevice(PaDeviceIndex i) : index_(i) {}
    std::optional<std::string> name() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info || !info->name) return std::nullopt;
        return std::string(info->name);
    }
    std::expected<InputConfig, std::string> default_input_config() const override {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(index_);
        if (!info) return std::unexpected(std::string("invalid device"));
        if (info->maxInputChannels <= 0) return std::unexpected(std::string("not an input device"));
        // PortAudio has no default format; float is what every host API converts to.
        InputConfig c;
        // At most two channels are requested, so a six-channel device is opened as stereo and a
        // mono one stays mono.
        c.channels = uint16_t(std::min(info->maxInputChannels, 2));
        c.sample_rate = uint32_t(info->defaultSampleRate);
        c.format = SampleFormat::F32;
        return c;
    }
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig& config,
                                                                                DataHandler data,
                                                                                ErrorHandler) override {
        auto s = std::make_unique<PaStream>(index_, config, std::move(data));
        // On failure the half-built stream is destroyed here and the caller gets just the text.
        if (auto r = s->open(); !r) return std::unexpected(r.error());
        return std::unique_ptr<InputStream>(std::move(s));
    }

private:
    PaDeviceIndex index_;
};

class PaHost final : public AudioHost {
public:
    std::string_view layer_name() const override { return "portaudio"; }
    std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override {
        if (!pa_ready()) return std::unexpected(std::string("not initialised"));
        const PaDeviceIndex n = Pa_GetDeviceCount();
        // A negative count is a PortAudio error code, not a number of devices.
        if (n < 0) return std::unexpected(pa_text(n));
        std::vector<std::unique_ptr<InputDevice>> out;
        for (PaDeviceIndex i = 0; i < n; ++i) {
            const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
            // Output-only devices are skipped, so a position in the result can differ from the
            // PortAudio index stored in the device.
            if (info && info->maxInputChannels > 0) out.push_back(std::make_unique<PaDevice>(i));
        }
        return out;
    }
    // Null stands both for a library that did not start and for a system without a default input.
    std::unique_ptr<InputDevice> default_input_device() override {
        if (!pa_ready()) return nullptr;
        const PaDeviceIndex i = Pa_GetDefaultInputDevice();
        if (i == paNoDevice) return nullptr;
        return std::make_unique<PaDevice>(i);
    }
};

// Guards g_host, which can be read and replaced from different threads.
std::mutex g_host_mutex;
std::shared_ptr<AudioHost> g_host;

}  // namespace

std::shared_ptr<AudioHost> make_portaudio_host() { return std::make_shared<PaHost>(); }

// Returns a shared reference, so a caller keeps its host alive even if set_audio_host swaps it
// meanwhile. MIRUN_FAKE_MIC is looked at only when no host is set; text that does not parse is
// logged and PortAudio is used instead.
std::shared_ptr<AudioHost> audio_host() {
    std::lock_guard l(g_host_mutex);
    if (!g_host) {
        if (auto spec = base::env::value("MIRUN_FAKE_MIC")) {
            g_host = fake_mic_host_from(*spec);
            if (!g_host) base::log::warn("mirun_audio", "MIRUN_FAKE_MIC not understood: {}", *spec);
        }
        if (!g_host) g_host = make_portaudio_host();
    }
    return g_host;
}

// Passing null clears the choice, and the next audio_host() call makes it again, reading the
// environment anew.
void set_audio_host(std::shared_ptr<AudioHost> host) {
    std::lock_guard l(g_host_mutex);
    g_host = std::move(host);
}

const char* sample_format_name(SampleFormat f) {
    // Indexed by the enum value, so the names must stay in the order of the enumerators.
    static const char* names[] = {"I8", "I16", "I32", "I64", "U8", "U16", "U32", "U64", "F32", "F64"};
    return names[int(f)];
}

size_t sample_format_bytes(SampleFormat f) {
    switch (f) {
        case SampleFormat::I8:
        case SampleFormat::U8: return 1;
        case SampleFormat::I16:
        case SampleFormat::U16: return 2;
        case SampleFormat::I32:
        case SampleFormat::U32:
        case SampleFormat::F32: return 4;
        // The remaining formats, I64, U64 and F64, take eight bytes.
        default: return 8;
    }
}

}  // namespace mirun::audio
