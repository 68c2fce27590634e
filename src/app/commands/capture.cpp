// Commands of the capture sources: what the own picture and the game screen show, the lists the
// pages choose from, the cursor and the person cut-out switches.
#include "app/sources/source_choice.hpp"
#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/layout/announce.hpp"
#include "app/net/media/vad.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "audio/audio_host.hpp"
#include "base/log.hpp"
#include "capture/spout.hpp"
#include "capture/wgc.hpp"

namespace mirun::app::commands {
namespace {

// The log target is the same text that the camera commands use, so both show up under one name.
constexpr std::string_view kTarget = "mirun_app::commands::capture";

}  // namespace

// Names of the audio input devices, in the host's order; those without a readable name are left out.
std::vector<std::string> list_mic_devices() {
    std::vector<std::string> out;
    // If the host cannot list its devices the result is empty, the same as when there are none.
    auto devices = audio::audio_host()->input_devices();
    if (!devices) return out;
    for (const auto& d : *devices)
        if (auto name = d->name()) out.push_back(std::move(*name));
    return out;
}

void register_capture_commands(Commands& t) {
    t.add("get_capture_cursor_hidden", [](AppState& app) { return app.shared->capture.capture_cursor_hidden.load(); });
    t.add("set_capture_cursor_hidden", {"hidden"}, [](AppState& app, bool hidden) {
        base::log::info(kTarget, "set_capture_cursor_hidden hidden={}", hidden);
        // The value is stored before the changed flag, so a reader that sees the flag set also
        // finds the new value. The other setters here keep the same order.
        app.shared->capture.capture_cursor_hidden.store(hidden);
        app.shared->capture.capture_cursor_changed.store(true);
    });
    t.add("set_capture_source", {"kind", "value"},
          [](AppState& app, std::string kind, std::optional<std::string> value) {
              auto& st = *app.shared;
              CaptureSource next = sources::parse_capture_source(kind, value);
              base::log::info(kTarget, "set_capture_source kind={}", kind);
              // Worked out before `next` is moved into the cell, since it could not be relied on
              // afterwards.
              const bool now_off = std::holds_alternative<SourceOff>(next);
              bool was_off = false, was_image = false;
              {
                  // The old kind is read and replaced under one lock, so two overlapping calls
                  // cannot both take the same old source for the one they replaced.
                  auto cell = st.capture.capture_source.lock();
                  was_off = std::holds_alternative<SourceOff>(*cell);
                  was_image = std::holds_alternative<SourceImage>(*cell);
                  *cell = std::move(next);
              }
              st.capture.capture_source_changed.store(true);
              // Depends only on what was shown before, so changing from one image to another also
              // withdraws the old one.
              if (was_image) layout::withdraw_image_source(st);
              // Only a change between off and not off restarts the pipeline. Going from one window
              // to another just sets the changed flag; going from off to a window also sends
              // RestartPipeline.
              if (was_off != now_off) {
                  base::log::info(kTarget, "アバター表示の ON/OFF 切替 → 送信パイプラインを張り直す off={}", now_off);
                  (void)app.net_tx.send(net::RestartPipeline{});
              }
          });
    t.add("set_game_source", {"kind", "value"}, [](AppState& app, std::string kind, std::optional<std::string> value) {
        auto& st = *app.shared;
        // With the feature off the command returns without an error, so the page sees an ordinary
        // success and only the log tells that nothing changed.
        if (!config::gameshare_enabled()) {
            base::log::warn(kTarget, "set_game_source ignored (MIRUN_GAMESHARE=0)");
            return;
        }
        GameSource next = sources::parse_game_source(kind, value);
        base::log::info(kTarget, "set_game_source kind={}", kind);
        *st.capture.game_source.lock() = std::move(next);
        // A manual trim request still pending for the former source is dropped before the change
        // is announced, so it does not carry over to the new one.
        st.capture.game_trim_manual_request.store(false);
        st.capture.game_source_changed.store(true);
    });
    t.add("set_capture_monitor", {"idx"}, [](AppState& app, uint32_t idx) {
        // The index is stored as given, with no check here against the monitors that exist.
        app.shared->capture.capture_monitor.store(idx);
        app.shared->capture.capture_monitor_changed.store(true);
    });
    // A failed listing gives the page an empty list, not an error; the monitor list below does the
    // same.
    t.add("list_capture_windows", [] {
        auto windows = platform::window_capture::list_windows();
        return windows ? mirun::capture::window_titles_sorted(std::move(*windows)) : std::vector<std::string>{};
    });
    t.add("list_capture_monitors", [] {
        auto monitors = platform::window_capture::list_monitors();
        return monitors ? mirun::capture::monitor_labels(*monitors) : std::vector<std::string>{};
    });
    t.add("list_mic_devices", [] { return list_mic_devices(); });
    t.add("set_mic_device", {"device"}, [](AppState& app, std::optional<std::string> device) {
        // An empty name means the same as none: both are stored as no choice, which the log shows
        // as the default device.
        if (device && device->empty()) device.reset();
        base::log::info(kTarget, "set_mic_device device={}", device ? *device : std::string("(既定)"));
        *app.shared->session.mic_device.lock() = std::move(device);
        // start_vad is handed only the shared state, so the new device has to be stored there
        // first.
        net::start_vad(app.shared);
    });
    t.add("list_spout_senders", [] {
        std::vector<std::string> out;
        // This program's own senders are left out, so the page is not offered its own output as a
        // source.
        for (auto& n : mirun::capture::list_spout_senders())
            if (!is_own_spout_sender(n)) out.push_back(std::move(n));
        return out;
    });
}

}  // namespace mirun::app::commands
