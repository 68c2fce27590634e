/*
 * Drives start_vad with a scripted audio host instead of a real microphone, and checks what
 * reaches the speaking sender, the capture slot and the log. Decisions come from the capture's own
 * thread, so the tests poll with a time limit rather than expect them at once. The host, the
 * sender and the environment variable are shared by the whole process, so the fixture resets them
 * after each test.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/net/media/vad.hpp"
#include "app/state/state.hpp"
#include "audio/scripted_host.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

// Decisions in the order they were sent. The capture thread writes while the test reads, hence the
// mutex and the copy returned by get.
struct Sent {
    std::mutex m;
    std::vector<bool> values;
    std::vector<bool> get() {
        std::lock_guard l(m);
        return values;
    }
};

class StartVad : public ::testing::Test {
protected:
    void SetUp() override {
        sent = std::make_shared<Sent>();
        // The closure shares ownership of the record, so a capture that outlives the fixture still
        // has somewhere to write.
        set_speaking_sender([s = sent](SharedState&, bool active) -> std::expected<void, std::string> {
            std::lock_guard l(s->m);
            s->values.push_back(active);
            return {};
        });
    }
    void TearDown() override {
        // Stopped captures end by themselves; let them go before the next test or the exit.
        for (int i = 0; i < 300 && base::live_thread_count("mirun-mic") > 0; ++i) std::this_thread::sleep_for(10ms);
        // The wait above gives up after 300 * 10 ms = 3 s, so a capture that does not end cannot
        // hang the tests.
        set_speaking_sender(nullptr);
        audio::set_audio_host(nullptr);
        unsetenv("MIRUN_VAD_THRESHOLD");
    }
    // One 48 kHz stereo device: 200 ms of a 0.5 peak tone, then silence for good.
    static void speaking_mic(std::string name = "mic") {
        audio::ScriptedDevice d;
        d.name = std::move(name);
        d.config = {2, 48000, audio::SampleFormat::F32};
        // 480 frames at 48 kHz are 10 ms of sound; paced at 2 ms, the 200 ms tone is over after
        // about 40 ms.
        d.script = audio::tone_script(d.config, {{0.5f, 200}, {0.0f, 0}}, 480);
        d.pace = 2ms;  // five times real time
        audio::ScriptedHostSpec spec;
        spec.devices.push_back(std::move(d));
        spec.default_device = 0;
        audio::set_audio_host(audio::make_scripted_host(std::move(spec)));
    }
    // The microphone is opened only while a room session is active.
    static std::shared_ptr<SharedState> in_session() {
        auto st = SharedState::create();
        st->session.session_active.store(true);
        return st;
    }
    // Gives up after about 5 s and then reports whether enough decisions came.
    bool wait_for(size_t n) {
        for (int i = 0; i < 500 && sent->get().size() < n; ++i) std::this_thread::sleep_for(10ms);
        return sent->get().size() >= n;
    }
    std::shared_ptr<Sent> sent;
};

TEST_F(StartVad, SpeechThenQuietAnnouncesOnAndOff) {
    speaking_mic();
    auto st = in_session();
    start_vad(st);
    EXPECT_TRUE(st->session.mic_capture.lock()->has_value());
    // The off decision needs 20 quiet blocks of 20 ms after the tone, 400 ms of sound or about 80
    // ms at this pace.
    ASSERT_TRUE(wait_for(2));
    EXPECT_EQ(sent->get(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(st->session.local_speaking.load());
    // The capture's callback holds a reference to the state, so letting go of st alone would not
    // stop the capture; the slot has to be emptied.
    st->session.mic_capture.lock()->reset();
}

TEST_F(StartVad, EnvironmentThresholdOverridesWithoutTouchingTheSetting) {
    speaking_mic();
    setenv("MIRUN_VAD_THRESHOLD", "0.9", 1);  // above the tone's level, beyond the setting's range
    auto st = in_session();
    start_vad(st);
    // Silence cannot be polled for, so this waits well past the 40 ms or so that the tone lasts.
    std::this_thread::sleep_for(400ms);
    EXPECT_TRUE(sent->get().empty());
    EXPECT_EQ(*st->session.vad_threshold.lock(), 0.04f);
    st->session.mic_capture.lock()->reset();
}

TEST_F(StartVad, NoDeviceLeavesDetectionOffWithAWarning) {
    audio::set_audio_host(audio::make_scripted_host({}));
    auto st = in_session();
    base::log::Capture logs;
    start_vad(st);
    EXPECT_FALSE(st->session.mic_capture.lock()->has_value());
    EXPECT_EQ(logs.count("マイク VAD 無効（自分の発話演出はオフ） e=音声デバイスが見つからない: 入力（マイク）"), 1u);
}

TEST_F(StartVad, ARestartStopsTheFirstCapture) {
    speaking_mic();
    auto st = in_session();
    base::log::Capture logs;
    start_vad(st);
    // The second call empties the slot before it opens the device, which is what ends the first
    // capture.
    start_vad(st);
    EXPECT_TRUE(st->session.mic_capture.lock()->has_value());
    for (int i = 0; i < 300 && logs.count("マイクキャプチャ終了") < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GE(logs.count("マイクキャプチャ終了"), 1u);
    st->session.mic_capture.lock()->reset();
}

TEST_F(StartVad, OutsideASessionTheMicrophoneOnlyCloses) {
    speaking_mic();
    auto st = in_session();
    base::log::Capture logs;
    start_vad(st);
    ASSERT_TRUE(st->session.mic_capture.lock()->has_value());
    // A device or threshold changed in the lobby: the running capture stops, none opens.
    st->session.session_active.store(false);
    start_vad(st);
    EXPECT_FALSE(st->session.mic_capture.lock()->has_value());
    // Still one start: the second call returned at the session check, after it had emptied the
    // slot.
    EXPECT_EQ(logs.count("マイクキャプチャ開始"), 1u);
    for (int i = 0; i < 300 && logs.count("マイクキャプチャ終了") < 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(logs.count("マイクキャプチャ終了"), 1u);
}

}  // namespace
}  // namespace mirun::app::net
