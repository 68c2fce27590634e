/*
 * Plays scripted sample buffers through the same host, device and stream interfaces a real audio
 * layer offers. The host hands out devices built from copies of its descriptions, and a device
 * either fails as described or builds a stream. play() starts a thread that asks the script for
 * buffer 0, 1, 2 and so on and passes each to the data handler. The rest produces such scripts:
 * floats encoded into a sample format, sine segments cut into buffers, and a parser that turns a
 * short text into a fake microphone.
 */
#include "audio/scripted_host.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

#include "base/threads.hpp"

namespace mirun::audio {
namespace {

class ScriptedStream final : public InputStream {
public:
    ScriptedStream(const ScriptedDevice& d, DataHandler data) : dev_(d), data_(std::move(data)) {}
    // The flag is set before the join, or the thread would never leave its loop. Joining here,
    // while all members still exist, keeps the script and the handler valid for as long as the
    // thread uses them. If play() failed or was not called there is nothing to join.
    ~ScriptedStream() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    std::expected<void, std::string> play() override {
        // A scripted failure is returned before any thread exists, so the handler is never called.
        if (dev_.play_error) return std::unexpected(*dev_.play_error);
        auto t = base::spawn_thread("scripted-audio", [this] { body(); });
        if (!t) return std::unexpected(t.error());
        thread_ = std::move(*t);
        return {};
    }

private:
    // Once the script ends, the thread idles until it is told to stop, so the stream behaves like
    // an open device that has gone silent.
    void body() {
        const size_t bytes = sample_format_bytes(dev_.config.format);
        for (size_t i = 0; !stop_; ++i) {
            // A device without a script counts as one whose script is already over.
            auto buf = dev_.script ? dev_.script(i) : std::nullopt;
            if (!buf) break;
            // Passes the number of samples over all channels: 480 stereo F32 frames are 3840
            // bytes, divided by 4 gives 960.
            data_(buf->data(), buf->size() / bytes);
            if (dev_.pace.count() > 0) std::this_thread::sleep_for(dev_.pace);
        }
        while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ScriptedDevice dev_;
    DataHandler data_;
    std::atomic<bool> stop_{false};
    base::Thread thread_;
};

class ScriptedInputDevice final : public InputDevice {
public:
    explicit ScriptedInputDevice(ScriptedDevice d) : dev_(std::move(d)) {}
    std::optional<std::string> name() const override { return dev_.name; }
    std::expected<InputConfig, std::string> default_input_config() const override {
        if (dev_.config_error) return std::unexpected(*dev_.config_error);
        return dev_.config;
    }
    // The stream takes its format from the device description; the configuration passed in has no
    // influence.
    std::expected<std::unique_ptr<InputStream>, std::string> build_input_stream(const InputConfig&, DataHandler data,
                                                                                ErrorHandler) override {
        // Sleeps on the calling thread and before the error check, so a device can be both slow
        // and failing.
        if (dev_.build_delay.count() > 0) std::this_thread::sleep_for(dev_.build_delay);
        if (dev_.build_error) return std::unexpected(*dev_.build_error);
        return std::make_unique<ScriptedStream>(dev_, std::move(data));
    }

private:
    ScriptedDevice dev_;
};

class ScriptedHost final : public AudioHost {
public:
    explicit ScriptedHost(ScriptedHostSpec s) : spec_(std::move(s)) {}
    std::string_view layer_name() const override { return "scripted"; }
    std::expected<std::vector<std::unique_ptr<InputDevice>>, std::string> input_devices() override {
        if (spec_.enumeration_error) return std::unexpected(*spec_.enumeration_error);
        std::vector<std::unique_ptr<InputDevice>> out;
        // Devices are built from copies on each call, so a script that keeps state inside its
        // function object starts from the stored state each time.
        for (auto& d : spec_.devices) out.push_back(std::make_unique<ScriptedInputDevice>(d));
        return out;
    }
    std::unique_ptr<InputDevice> default_input_device() override {
        // An index past the end of the list is treated as no default device.
        if (!spec_.default_device || *spec_.default_device >= spec_.devices.size()) return nullptr;
        return std::make_unique<ScriptedInputDevice>(spec_.devices[*spec_.default_device]);
    }

private:
    ScriptedHostSpec spec_;
};

// Appends the value's bytes in the machine's own order, the form in which a handler reads them
// back as typed samples.
template <class T>
void put(std::vector<uint8_t>& out, T v) {
    uint8_t b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));
    out.insert(out.end(), b, b + sizeof(T));
}

// Scales by max + 1, the inverse of dividing by 32768 for 16 bits: -1.0 gives -32768 and 0.5 gives
// 16384. The second clamp is needed for +1.0, which would give 32768 and does not fit, so it
// becomes 32767. The work is done in double because float cannot hold the 32-bit limits exactly.
template <class T>
T scale_signed(float s) {
    double c = std::clamp<double>(s, -1.0, 1.0) * (double(std::numeric_limits<T>::max()) + 1.0);
    c = std::clamp<double>(c, double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
    return T(c);
}

}  // namespace

std::shared_ptr<AudioHost> make_scripted_host(ScriptedHostSpec spec) {
    return std::make_shared<ScriptedHost>(std::move(spec));
}

std::vector<uint8_t> encode_samples(const std::vector<float>& samples, SampleFormat format) {
    std::vector<uint8_t> out;
    out.reserve(samples.size() * sample_format_bytes(format));
    for (float s : samples) {
        switch (format) {
            case SampleFormat::I8: put(out, scale_signed<int8_t>(s)); break;
            case SampleFormat::I16: put(out, scale_signed<int16_t>(s)); break;
            case SampleFormat::I32: put(out, scale_signed<int32_t>(s)); break;
            // The factor 0.999 keeps a full-scale sample inside the type: 1.0 gives about
            // 9.214e18, below the limit near 9.223e18.
            case SampleFormat::I64: put(out, int64_t(double(s) * 9.2233720368547758e18 * 0.999)); break;
            // Unsigned formats are the signed value moved up by half the range, so silence is 128
            // here and -1.0 is 0.
            case SampleFormat::U8: put(out, uint8_t(int(scale_signed<int8_t>(s)) + 128)); break;
            // 0.5 becomes 16384 + 32768 = 49152.
            case SampleFormat::U16: put(out, uint16_t(int32_t(scale_signed<int16_t>(s)) + 32768)); break;
            // Widened to 64 bits first, since the sum can exceed what a signed 32-bit value holds.
            case SampleFormat::U32: put(out, uint32_t(int64_t(scale_signed<int32_t>(s)) + 2147483648LL)); break;
            case SampleFormat::U64: put(out, uint64_t(0)); break;
            // Written as it is, without scaling or clamping, so NaN and infinities reach the
            // handler unchanged.
            case SampleFormat::F32: put(out, s); break;
            case SampleFormat::F64: put(out, double(s)); break;
        }
    }
    return out;
}

// The script keeps no position of its own: each buffer is computed from its index alone, so copies
// of it and repeated calls give the same bytes.
BufferScript tone_script(InputConfig config, std::vector<ToneSegment> segments, size_t frames_per_buffer) {
    return [config, segments = std::move(segments), frames_per_buffer](size_t index) -> std::optional<std::vector<uint8_t>> {
        // Frame numbers run on from the start of the script, which keeps the sine's phase
        // continuous across buffers and segments.
        const uint64_t first = uint64_t(index) * frames_per_buffer;
        std::vector<float> samples;
        samples.reserve(frames_per_buffer * config.channels);
        for (size_t f = 0; f < frames_per_buffer; ++f) {
            const uint64_t frame = first + f;
            // Which segment this frame falls in.
            uint64_t start = 0;
            std::optional<float> amp;
            for (auto& s : segments) {
                // An endless segment takes all remaining frames, so segments listed after it are
                // never reached.
                if (s.millis == 0) {
                    amp = s.amplitude;
                    break;
                }
                // Computed in 64 bits because 100000 ms at 48000 Hz is already 4.8e9 before the
                // division, more than 32 bits hold.
                const uint64_t len = uint64_t(s.millis) * config.sample_rate / 1000;
                if (frame < start + len) {
                    amp = s.amplitude;
                    break;
                }
                start += len;
            }
            // The frame lies past the last segment. At the start of a buffer that ends the script;
            // further in, the buffer is sent short. With 48000 frames in buffers of 333, buffer
            // 144 starts at 47952 and holds 48 frames, and buffer 145 is the end.
            if (!amp) {
                if (f == 0) return std::nullopt;
                break;
            }
            const float v = *amp * float(std::sin(2.0 * 3.14159265358979 * 440.0 * double(frame) / config.sample_rate));
            for (uint16_t c = 0; c < config.channels; ++c) samples.push_back(v);
        }
        return encode_samples(samples, config.format);
    };
}

// For example, "0.5@1000,0@0" is a second at half scale followed by endless silence. One trailing
// comma is accepted because the rest is then empty, but an empty item between commas has no '@'
// and rejects the whole text.
std::shared_ptr<AudioHost> fake_mic_host_from(std::string_view text) {
    std::vector<ToneSegment> segs;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        auto at = item.find('@');
        if (at == std::string_view::npos) return nullptr;
        ToneSegment s;
        auto a = item.substr(0, at), m = item.substr(at + 1);
        if (std::from_chars(a.data(), a.data() + a.size(), s.amplitude).ec != std::errc{}) return nullptr;
        if (std::from_chars(m.data(), m.data() + m.size(), s.millis).ec != std::errc{}) return nullptr;
        segs.push_back(s);
    }
    // Reached with empty text, which counts as not parsed.
    if (segs.empty()) return nullptr;
    ScriptedDevice d;
    d.name = "fake-mic";
    d.config = {2, 48000, SampleFormat::F32};
    d.script = tone_script(d.config, std::move(segs), 480);
    // 480 frames at 48 kHz last 10 ms, so this pace delivers them at roughly the speed of a real
    // microphone.
    d.pace = std::chrono::milliseconds(10);
    ScriptedHostSpec spec;
    spec.devices.push_back(std::move(d));
    spec.default_device = 0;
    return make_scripted_host(std::move(spec));
}

}  // namespace mirun::audio
