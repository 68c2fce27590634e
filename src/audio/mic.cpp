/*
 * Captures a microphone, converts the sound to 48 kHz stereo and hands Opus packets with their
 * loudness to a handler. start_mic_capture spawns a detached thread and waits for its one report,
 * a description or an error. On that thread the device is opened and the encoder lives; the audio
 * layer's callback merely converts samples to float and passes them over a channel. A shared stop
 * flag ends the loop, and releasing the stream then ends capture.
 */
#include "audio/mic.hpp"

#include <opus/opus.h>

#include <cmath>
#include <cstring>
#include <deque>

#include "base/channel.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::audio {
namespace {

constexpr const char* kTarget = "mirun_audio";

AudioError codec_error(const std::string& call, int code) {
    // Opus error codes run from -1 to -7. Anything else becomes -8, which opus_strerror calls an
    // unknown error; a 0 left by a failed call would otherwise read as "success".
    if (code < -7 || code > -1) code = -8;
    return {AudioError::Kind::Codec, call + ": " + opus_strerror(code)};
}

using StartReport = std::expected<std::string, AudioError>;

// Frees the encoder on each return path of the thread, including the early failures.
struct Encoder {
    OpusEncoder* enc = nullptr;
    ~Encoder() {
        if (enc) opus_encoder_destroy(enc);
    }
};

void mic_thread_main(std::shared_ptr<AudioHost> host, std::optional<std::string> device_name,
                     std::shared_ptr<std::atomic<bool>> stop, base::Channel<StartReport>::Sender report,
                     BlockHandler handler) {
    auto fail = [&](AudioError e) { report.send(std::unexpected(std::move(e))); };
    auto capture_error = [&](const std::string& text) {
        return AudioError{AudioError::Kind::Capture, std::string(host->layer_name()) + ": " + text};
    };

    // 1. Device: the named one when it exists, else the default one.
    std::unique_ptr<InputDevice> device;
    // A failed listing or a name that matches nothing is no error: device stays null and the
    // default input is tried next.
    if (device_name) {
        if (auto list = host->input_devices()) {
            for (auto& d : *list) {
                if (auto n = d->name(); n && *n == *device_name) {
                    device = std::move(d);
                    break;
                }
            }
        }
    }
    if (!device) device = host->default_input_device();
    if (!device) return fail({AudioError::Kind::DeviceNotFound, "入力（マイク）"});

    // 2. Its default input configuration.
    auto config = device->default_input_config();
    if (!config) return fail(capture_error(config.error()));
    const InputConfig cfg = *config;

    // 3-5. Stream feeding float vectors to this thread.
    auto [sample_tx, sample_rx] = base::make_channel<std::vector<float>>();
    // This check must come before the stream is built, because convert_input_samples reads any
    // format other than I16 and U16 as 4-byte floats.
    if (cfg.format != SampleFormat::I16 && cfg.format != SampleFormat::U16 && cfg.format != SampleFormat::F32)
        return fail(capture_error(std::string("未対応サンプル形式: ") + sample_format_name(cfg.format)));
    // The callback runs on the audio layer's own thread, so it leaves resampling and encoding to
    // this one. It owns the sender, so the channel can finish once the stream lets go of the
    // callback.
    auto stream = device->build_input_stream(
        cfg,
        [tx = std::move(sample_tx), fmt = cfg.format](const void* data, size_t samples) {
            tx.send(convert_input_samples(data, samples, fmt));
        },
        [](const std::string& e) { base::log::warn(kTarget, "input stream error e={}", e); });
    if (!stream) return fail(capture_error(stream.error()));
    if (auto r = (*stream)->play(); !r) return fail(capture_error(r.error()));

    // 6. Encoder.
    Encoder enc;
    int err = 0;
    // Capture is already running while the encoder is set up; samples that arrive meanwhile wait
    // in the channel.
    enc.enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
    if (err != OPUS_OK || !enc.enc) return fail(codec_error("opus_encoder_create", err));
    if (int r = opus_encoder_ctl(enc.enc, OPUS_SET_BITRATE(64000)); r < 0)
        return fail(codec_error("opus_encoder_ctl(OPUS_SET_BITRATE_REQUEST)", r));

    // 7. Report the start. Nobody listening any more (the starter gave up waiting): stop here.
    const std::string desc = fmt::format("{} {}Hz {}ch → opus 48k/2ch 64kbps", device->name().value_or("?"),
                                         cfg.sample_rate, cfg.channels);
    if (!report.send(StartReport(desc))) return;
    report = {};

    ResampleState rs;
    // Input frames consumed per output frame: 44100 Hz gives 0.91875, 96000 Hz gives 2.
    rs.ratio = double(cfg.sample_rate) / 48000.0;
    std::deque<StereoFrame> queue;
    std::vector<int16_t> pcm(kBlockFrames * 2);
    std::vector<uint8_t> packet(4000, 0);
    std::vector<StereoFrame> block(kBlockFrames);

    // Relaxed order is enough because the flag guards no other data. The 100 ms limit on the wait
    // below lets a stop be seen even when the device delivers nothing.
    while (!stop->load(std::memory_order_relaxed)) {
        auto samples = sample_rx.recv_for(std::chrono::milliseconds(100));
        if (!samples) {
            if (sample_rx.is_finished()) break;
            continue;
        }
        // A float device may deliver NaN or infinities; as integer samples they would be undefined.
        for (float& v : *samples)
            if (!std::isfinite(v)) v = 0.0f;
        std::vector<StereoFrame> frames;
        // Mono is doubled to both sides and extra channels are dropped. A channel count of 0
        // leaves frames empty, so nothing is encoded.
        if (cfg.channels == 1) {
            frames.reserve(samples->size());
            for (float s : *samples) frames.push_back({s, s});
        } else if (cfg.channels >= 2) {
            frames = keep_first_two_channels(*samples, cfg.channels);
        }
        for (auto& f : resample_to_48k(rs, std::move(frames))) queue.push_back(f);
        // The encoder takes fixed block lengths, so a remainder shorter than a block stays queued
        // for the next samples.
        while (queue.size() >= kBlockFrames) {
            double sum = 0;
            for (size_t i = 0; i < kBlockFrames; ++i) {
                const StereoFrame f = queue.front();
                queue.pop_front();
                // Clamping before scaling keeps the result inside int16_t: 1.5 becomes 32767
                // instead of overflowing.
                for (int c = 0; c < 2; ++c)
                    pcm[i * 2 + c] = int16_t(std::clamp(f[c], -1.0f, 1.0f) * 32767.0f);
                // The level is the root mean square of the mono mix, taken before clamping.
                // Opposite sides cancel: 0.5 and -0.5 count as silence.
                const float m = (f[0] + f[1]) * 0.5f;
                sum += double(m) * double(m);
            }
            const int n = opus_encode(enc.enc, pcm.data(), int(kBlockFrames), packet.data(), int(packet.size()));
            // The block has already left the queue, so a failed encode loses that block and the
            // loop goes on with the next.
            if (n < 0) {
                base::log::warn(kTarget, "opus encode 失敗 e={}", codec_error("opus_encode", n).display());
                continue;
            }
            // The packet buffer is reused, so the handler gets its own copy of the n bytes
            // written. It runs on this thread, and while it is busy new samples pile up in the
            // channel.
            handler(std::vector<uint8_t>(packet.begin(), packet.begin() + n), float(std::sqrt(sum / double(kBlockFrames))));
        }
    }
    stream->reset();
    base::log::info(kTarget, "マイクキャプチャ終了");
}

}  // namespace

std::string AudioError::display() const {
    // Capture texts already carry the audio layer's name, so they get no prefix. NoInitReply has
    // no detail and falls to the text after the switch.
    switch (kind) {
        case Kind::DeviceNotFound: return "音声デバイスが見つからない: " + detail;
        case Kind::Capture: return detail;
        case Kind::Codec: return "opus: " + detail;
        case Kind::NoInitReply: break;
    }
    return "音声スレッドの初期化応答が来ない";
}

std::expected<MicCapture, AudioError> start_mic_capture(std::optional<std::string> device, BlockHandler handler,
                                                        std::chrono::milliseconds wait_limit) {
    // Shared ownership, because the detached thread can outlive this call and the returned handle.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = base::make_channel<StartReport>();
    // The host is fetched here on the calling thread, so replacing it later does not affect this
    // capture.
    auto thread = base::spawn_thread("mirun-mic", [host = audio_host(), device = std::move(device), stop,
                                                   tx = std::move(tx), handler = std::move(handler)]() mutable {
        mic_thread_main(std::move(host), std::move(device), stop, std::move(tx), std::move(handler));
    });
    if (!thread) return std::unexpected(AudioError{AudioError::Kind::Capture, "spawn mic thread: " + thread.error()});
    thread->detach();
    auto r = rx.recv_for(wait_limit);
    if (!r) {
        // The thread may still be opening the device, and a report sent just after the time-out
        // may still find the receiver alive. The flag then ends its loop at the first check.
        stop->store(true);
        return std::unexpected(AudioError{AudioError::Kind::NoInitReply, {}});
    }
    // After an error report the thread returns by itself, so the flag need not be set.
    if (!*r) return std::unexpected(std::move(r->error()));
    base::log::info(kTarget, "マイクキャプチャ開始 desc={}", **r);
    return MicCapture(stop);
}

// Linear interpolation that carries on across calls: pending keeps unused input frames and pos is
// the next read position within them. At ratio 2 from pos 0, five frames give outputs at 0 and 2;
// position 4 has no right-hand neighbour yet, so frame 4 stays and pos returns to 0.
std::vector<StereoFrame> resample_to_48k(ResampleState& st, std::vector<StereoFrame> frames) {
    if (st.ratio == 1.0 && st.pending.empty()) return frames;
    st.pending.insert(st.pending.end(), frames.begin(), frames.end());
    const size_t n = st.pending.size();
    std::vector<StereoFrame> out;
    out.reserve(size_t(double(n) / st.ratio) + 1);
    size_t i = 0;
    for (;;) {
        i = st.pos > 0 ? size_t(st.pos) : 0;
        if (i + 1 >= n) break;
        const float t = float(st.pos - double(i));
        const StereoFrame& a = st.pending[i];
        const StereoFrame& b = st.pending[i + 1];
        out.push_back({a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t});
        st.pos += st.ratio;
    }
    // The position can lie past the end: at ratio 3 five frames leave pos at 6, so 5 are erased
    // and pos becomes 1, which skips one frame of the next batch.
    const size_t k = std::min(n, i);
    st.pending.erase(st.pending.begin(), st.pending.begin() + ptrdiff_t(k));
    st.pos -= double(k);
    return out;
}

std::vector<StereoFrame> keep_first_two_channels(const std::vector<float>& samples, uint16_t channels) {
    std::vector<StereoFrame> out;
    if (channels < 2) return out;
    out.reserve(samples.size() / channels);
    // A trailing incomplete frame is dropped: 7 samples of 3 channels give two frames, from
    // samples 0 and 1, then 3 and 4.
    for (size_t i = 0; i + channels <= samples.size(); i += channels) out.push_back({samples[i], samples[i + 1]});
    return out;
}

// Integer formats are scaled to -1 up to just below 1: I16 -32768 gives -1, and U16 has its zero
// at 32768. Copying by memcpy avoids any demand on the alignment of data.
std::vector<float> convert_input_samples(const void* data, size_t samples, SampleFormat format) {
    std::vector<float> out(samples);
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < samples; ++i) {
        switch (format) {
            case SampleFormat::I16: {
                int16_t v;
                std::memcpy(&v, bytes + i * 2, 2);
                out[i] = float(v) / 32768.0f;
                break;
            }
            case SampleFormat::U16: {
                uint16_t v;
                std::memcpy(&v, bytes + i * 2, 2);
                out[i] = (float(v) - 32768.0f) / 32768.0f;
                break;
            }
            default: std::memcpy(&out[i], bytes + i * 4, 4); break;
        }
    }
    return out;
}

}  // namespace mirun::audio
