#include "app/net/media/vad.hpp"

#include <mutex>

#include "app/state/state.hpp"
#include "audio/mic.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace {
constexpr const char* kTarget = "mirun_app::net::vad";
std::mutex g_sender_mutex;
SpeakingSender g_sender;
}  // namespace

void set_speaking_sender(SpeakingSender sender) {
    std::lock_guard l(g_sender_mutex);
    g_sender = std::move(sender);
}

void announce_speaking(SharedState& state, bool active) {
    state.session.local_speaking.store(active, std::memory_order_relaxed);
    SpeakingSender send;
    {
        std::lock_guard l(g_sender_mutex);
        send = g_sender;
    }
    if (!send) return;
    if (auto r = send(state, active); !r) base::log::warn(kTarget, "send_speaking failed e={}", r.error());
}

void VadState::on_level(float level) {
    if (auto change = detector.on_level(level)) announce_speaking(*state, *change);
}

void start_vad(const std::shared_ptr<SharedState>& state) {
    // 1. Stop the running capture (its thread ends by itself).
    { std::optional<audio::MicCapture> old = std::exchange(*state->session.mic_capture.lock(), std::nullopt); }
    // Outside a room the device stays closed; the next session opens it with this setting.
    if (!state->session.session_active.load()) return;
    // 2-3. Threshold and device.
    float threshold;
    if (auto env = vad_threshold_from_env())
        threshold = *env;
    else
        threshold = *state->session.vad_threshold.lock();
    std::optional<std::string> device = *state->session.mic_device.lock();
    // 4-5. A fresh detector for the new capture.
    auto vad = std::make_shared<VadState>(VadState{state, VadDetector{.threshold = threshold}});
    auto cap = audio::start_mic_capture(std::move(device),
                                        [vad](std::vector<uint8_t>, float level) { vad->on_level(level); });
    if (!cap) {
        base::log::warn(kTarget, "マイク VAD 無効（自分の発話演出はオフ） e={}", cap.error().display());
        return;
    }
    // 6. Of two overlapping starts the later store wins and stops the other capture.
    std::optional<audio::MicCapture> replaced;
    {
        auto slot = state->session.mic_capture.lock();
        // A session that ended meanwhile has already emptied the slot: this capture goes too.
        if (state->session.session_active.load()) replaced = std::exchange(*slot, std::move(*cap));
        else replaced = std::move(*cap);
    }
}

}  // namespace mirun::app::net
