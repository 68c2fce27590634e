/*
 * Runs microphone capture against scripted devices and checks what comes out the other end. A test
 * installs a scripted host, starts a capture whose handler appends to a shared log, polls that log
 * until enough blocks have arrived, then compares levels, packets or error texts. The capture runs
 * on its own thread, so the log is read under its mutex, and the fixture waits for old capture
 * threads before it drops the host. The last tests call the resampling and sample conversion
 * functions directly, without any thread.
 */
#include "audio/mic.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <thread>

#include "audio/scripted_host.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::audio {
namespace {

using namespace std::chrono_literals;

// Shared with the handler: a stopped capture thread may deliver a last block after its handle is gone.
struct BlockLog {
    // Guards both vectors: the handler appends on the capture thread while the test thread reads.
    std::mutex m;
    std::vector<float> levels;
    std::vector<std::vector<uint8_t>> packets;
    // The lambda owns a reference to the log, so the log lives as long as any copy of the handler
    // does, even after the test body has returned.
    static BlockHandler handler(std::shared_ptr<BlockLog> self) {
        return [self](std::vector<uint8_t> p, float level) {
            std::lock_guard l(self->m);
            self->levels.push_back(level);
            self->packets.push_back(std::move(p));
        };
    }
    // Polls up to 1000 times, 10 ms apart, so it gives up after about ten seconds. The result is
    // the count seen, which is below n on a timeout, so callers compare it themselves.
    size_t wait_for(size_t n) {
        for (int i = 0; i < 1000; ++i) {
            {
                // This lock ends with the inner scope, before the sleep; held across it, it would
                // keep the handler from appending.
                std::lock_guard l(m);
                if (levels.size() >= n) return levels.size();
            }
            std::this_thread::sleep_for(10ms);
        }
        std::lock_guard l(m);
        return levels.size();
    }
};

ScriptedDevice device(std::string name, InputConfig cfg, BufferScript script) {
    ScriptedDevice d;
    d.name = std::move(name);
    d.config = cfg;
    d.script = std::move(script);
    return d;
}

// Replaces the process-wide host, so call it before start_mic_capture. By default the first device
// is the default input; std::nullopt leaves the host without one.
void use_host(std::vector<ScriptedDevice> devs, std::optional<size_t> def = 0) {
    ScriptedHostSpec spec;
    spec.devices = std::move(devs);
    spec.default_device = def;
    set_audio_host(make_scripted_host(std::move(spec)));
}

// Script: `seconds` of a steady tone, then the script ends.
BufferScript tone(InputConfig cfg, float amp, uint32_t ms, size_t frames = 441) {
    // The length is in milliseconds, and 0 makes the tone endless because tone_script treats such
    // a segment as unlimited.
    return tone_script(cfg, {{amp, ms}}, frames);
}

class MicTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Stopped captures end by themselves; let them go before the next test or the exit.
        for (int i = 0; i < 300 && base::live_thread_count("mirun-mic") > 0; ++i) std::this_thread::sleep_for(10ms);
        // With no host set, the next audio_host() call picks one afresh, so a scripted host does
        // not leak into later tests.
        set_audio_host(nullptr);
    }
};

// Covers three routes to 48 kHz stereo: no change, mono at another rate, and surplus channels.
// Buffer sizes such as 333 do not divide the 960-frame block, so blocks have to be assembled
// across buffer borders.
TEST_F(MicTest, BlocksFromDevicesOfEveryShape) {
    struct Case {
        const char* what;
        InputConfig cfg;
        size_t buffer_frames;
    } cases[] = {
        {"48 kHz stereo f32 passes through", {2, 48000, SampleFormat::F32}, 480},
        {"44.1 kHz mono i16 is doubled and resampled", {1, 44100, SampleFormat::I16}, 441},
        {"six channels keep the first two", {6, 48000, SampleFormat::U16}, 333},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // One second of a 0.5 peak sine: 50 blocks, each with an RMS near 0.5/sqrt(2).
        use_host({device("mic", c.cfg, tone(c.cfg, 0.5f, 1000, c.buffer_frames))});
        auto bp = std::make_shared<BlockLog>();
        auto& b = *bp;
        auto cap = start_mic_capture(std::nullopt, BlockLog::handler(bp));
        ASSERT_TRUE(cap.has_value()) << cap.error().display();
        // 49 and not 50, since a resampled second can come out slightly under 48000 frames and
        // leave the last block unfilled.
        const size_t n = b.wait_for(49);
        // Gives surplus blocks time to show up; without the pause the upper bound below would
        // prove little.
        std::this_thread::sleep_for(100ms);
        std::lock_guard l(b.m);
        EXPECT_GE(b.levels.size(), 49u);
        EXPECT_LE(b.levels.size(), 50u);
        // The first block and the end of the run are left out. A 20 ms block holds 8.8 periods of
        // the 440 Hz tone, not a whole number, so its RMS strays slightly from 0.3536 and needs
        // the tolerance.
        for (size_t i = 1; i + 1 < std::min<size_t>(n, b.levels.size()); ++i)
            EXPECT_NEAR(b.levels[i], 0.5 / std::sqrt(2.0), 0.01) << "block " << i;
    }
}

TEST_F(MicTest, NonFiniteSamplesAreSilence) {
    // A float device can hand over NaN or infinities; they must not turn into undefined integer samples
    // or a NaN level.
    const InputConfig cfg{2, 48000, SampleFormat::F32};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // 100 buffers of 480 frames make 50 blocks, well above the 20 waited for.
    use_host({device("mic", cfg, [=](size_t i) -> std::optional<std::vector<uint8_t>> {
        if (i >= 100) return std::nullopt;
        std::vector<float> s(480 * 2);
        // The pattern of three over two channels gives the frames (NaN, inf), (-inf, NaN), (inf,
        // -inf). The last one matters because its mono mix, inf plus -inf, is itself NaN.
        for (size_t k = 0; k < s.size(); ++k) s[k] = k % 3 == 0 ? nan : (k % 3 == 1 ? inf : -inf);
        return encode_samples(s, SampleFormat::F32);
    })});
    auto bp = std::make_shared<BlockLog>();
    auto cap = start_mic_capture(std::nullopt, BlockLog::handler(bp));
    ASSERT_TRUE(cap.has_value()) << cap.error().display();
    ASSERT_GE(bp->wait_for(20), 20u);
    std::lock_guard l(bp->m);
    for (float level : bp->levels) EXPECT_EQ(level, 0.0f);
}

TEST_F(MicTest, SixChannelLevelIgnoresTheOtherChannels) {
    InputConfig cfg{6, 48000, SampleFormat::F32};
    // Channels 1-2 silent, 3-6 at full scale: the level must stay at zero.
    BufferScript script = [cfg](size_t i) -> std::optional<std::vector<uint8_t>> {
        // Ten buffers of 480 frames are 4800 frames, exactly five blocks of 960, which is the
        // count asserted below.
        if (i >= 10) return std::nullopt;
        std::vector<float> s;
        for (int f = 0; f < 480; ++f)
            for (int c = 0; c < cfg.channels; ++c) s.push_back(c < 2 ? 0.0f : 1.0f);
        return encode_samples(s, cfg.format);
    };
    use_host({device("mic", cfg, script)});
    auto bp = std::make_shared<BlockLog>();
        auto& b = *bp;
    auto cap = start_mic_capture(std::nullopt, BlockLog::handler(bp));
    ASSERT_TRUE(cap.has_value());
    ASSERT_EQ(b.wait_for(5), 5u);
    std::lock_guard l(b.m);
    for (float v : b.levels) EXPECT_EQ(v, 0.0f);
}

TEST_F(MicTest, PacketsAreRealOpusBlocksOf20ms) {
    InputConfig cfg{2, 48000, SampleFormat::F32};
    // 200 ms at 48 kHz is 9600 frames, enough for ten blocks; the test needs five.
    use_host({device("mic", cfg, tone(cfg, 0.3f, 200, 960))});
    auto bp = std::make_shared<BlockLog>();
        auto& b = *bp;
    auto cap = start_mic_capture(std::nullopt, BlockLog::handler(bp));
    ASSERT_TRUE(cap.has_value());
    ASSERT_GE(b.wait_for(5), 5u);
    int err = 0;
    OpusDecoder* dec = opus_decoder_create(48000, 2, &err);
    ASSERT_EQ(err, OPUS_OK);
    // Room for 5760 frames per channel, which is 120 ms at 48 kHz and the longest packet Opus
    // allows, so a packet of the wrong length would show in the returned count.
    std::vector<int16_t> pcm(5760 * 2);
    std::lock_guard l(b.m);
    // opus_decode returns samples per channel, so 960 means 20 ms. The packets go through one
    // decoder in order because it carries state from one to the next.
    for (auto& p : b.packets)
        EXPECT_EQ(opus_decode(dec, p.data(), int(p.size()), pcm.data(), 5760, 0), 960);
    opus_decoder_destroy(dec);
}

TEST_F(MicTest, StartErrorsCarryTheirTexts) {
    InputConfig i32{2, 48000, SampleFormat::I32};
    InputConfig ok{2, 48000, SampleFormat::F32};
    ScriptedDevice slow = device("slow", ok, tone(ok, 0, 100));
    // Far longer than the 200 ms the "hung device" case waits, so the start gives up while the
    // device is still opening. The other cases get five seconds and fail by the thread's own
    // report.
    slow.build_delay = 1500ms;
    ScriptedDevice broken = device("broken", ok, tone(ok, 0, 100));
    broken.config_error = "device gone";
    struct Case {
        const char* what;
        std::vector<ScriptedDevice> devs;
        std::optional<size_t> def;
        std::chrono::milliseconds wait;
        std::string text;
    } cases[] = {
        {"no device", {}, std::nullopt, 5000ms, "音声デバイスが見つからない: 入力（マイク）"},
        {"unsupported format", {device("m", i32, {})}, 0, 5000ms, "scripted: 未対応サンプル形式: I32"},
        {"config fails", {broken}, 0, 5000ms, "scripted: device gone"},
        {"hung device", {slow}, 0, 200ms, "音声スレッドの初期化応答が来ない"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The devices are copied into the host, so each case starts from an untouched description.
        use_host(c.devs, c.def);
        auto bp = std::make_shared<BlockLog>();
        auto cap = start_mic_capture(std::nullopt, BlockLog::handler(bp), c.wait);
        ASSERT_FALSE(cap.has_value());
        EXPECT_EQ(cap.error().display(), c.text);
    }
    std::this_thread::sleep_for(1500ms);  // let the hung thread find nobody waiting
}

TEST_F(MicTest, NamedDeviceElseDefaultAndStopEndsTheThread) {
    InputConfig cfg{2, 48000, SampleFormat::F32};
    // Both tones are silent and endless, so the scripts never run out and the capture has to end
    // through its handle. "second" is found by name although index 0 is the default; "gone"
    // matches nothing and falls back to "first".
    use_host({device("first", cfg, tone(cfg, 0, 0, 480)), device("second", cfg, tone(cfg, 0, 0, 480))}, 0);
    for (auto [name, expect] : {std::pair{"second", "second 48000Hz 2ch"}, std::pair{"gone", "first 48000Hz 2ch"}}) {
        // Declared outside the inner scope so that it still records after the handle is gone, when
        // the closing line is logged.
        base::log::Capture logs;
        {
            auto bp = std::make_shared<BlockLog>();
            auto cap = start_mic_capture(std::string(name), BlockLog::handler(bp));
            ASSERT_TRUE(cap.has_value());
            // Checked without waiting, so this line has to be logged by the time the start
            // returns.
            EXPECT_TRUE(logs.contains(std::string("desc=") + expect + " → opus 48k/2ch 64kbps"));
        }
        // The handle was released at the end of the scope above; the thread notices the flag a
        // little later, so allow up to three seconds.
        for (int i = 0; i < 300 && !logs.contains("マイクキャプチャ終了"); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(logs.contains("マイクキャプチャ終了"));
    }
}

TEST(Resample, ChunkedEqualsOneShotAndKeepsTheRate) {
    std::vector<StereoFrame> input;
    // The channels repeat after 97 and 89 frames and have opposite signs, so swapped channels or a
    // shifted frame would change the values.
    for (int i = 0; i < 44100; ++i) input.push_back({float(i % 97) / 97.f, -float(i % 89) / 89.f});
    ResampleState whole{.ratio = 44100.0 / 48000.0};
    auto once = resample_to_48k(whole, input);
    ResampleState parts{.ratio = 44100.0 / 48000.0};
    std::vector<StereoFrame> chunked;
    for (size_t at = 0; at < input.size();) {
        // Uneven chunk sizes from 1 to 613: the first is 1, the next 564 (7919 % 613 = 563, plus
        // 1). The size is never 0, so the loop always advances.
        size_t n = std::min<size_t>(input.size() - at, 1 + (at * 7919) % 613);
        auto out = resample_to_48k(parts, {input.begin() + ptrdiff_t(at), input.begin() + ptrdiff_t(at + n)});
        chunked.insert(chunked.end(), out.begin(), out.end());
        at += n;
    }
    ASSERT_EQ(once.size(), chunked.size());
    // The carried position differs only by rounding: no frame is lost or repeated at the cuts.
    for (size_t i = 0; i < once.size(); ++i) {
        ASSERT_NEAR(once[i][0], chunked[i][0], 1e-4) << i;
        ASSERT_NEAR(once[i][1], chunked[i][1], 1e-4) << i;
    }
    // 44100 input frames divided by the ratio 0.91875 give 48000.
    EXPECT_NEAR(double(once.size()), 48000.0, 2.0);
    // The default ratio of 1.0 has to return as many frames as it was given.
    ResampleState same;
    EXPECT_EQ(resample_to_48k(same, input).size(), input.size());
}

TEST(ConvertSamples, FormatsMapToFullScale) {
    const int16_t i16[] = {-32768, 0, 16384};
    const uint16_t u16[] = {0, 32768, 49152};
    EXPECT_EQ(convert_input_samples(i16, 3, SampleFormat::I16), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    EXPECT_EQ(convert_input_samples(u16, 3, SampleFormat::U16), (std::vector<float>{-1.0f, 0.0f, 0.5f}));
    // Seven samples in three channels are two whole frames; the third channel is dropped from
    // each, and the leftover 7 belongs to no full frame and disappears.
    EXPECT_EQ(keep_first_two_channels({1, 2, 3, 4, 5, 6, 7}, 3), (std::vector<StereoFrame>{{1, 2}, {4, 5}}));
}

}  // namespace
}  // namespace mirun::audio
