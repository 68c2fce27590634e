// Commands of the canvas outputs: the virtual camera, the stream view and the OBS plug-in.
#include "app/commands/commands.hpp"
#include "app/output/vcam_output.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"
#include "base/threads.hpp"
#include "capture/spout_plugin.hpp"

namespace mirun::app::commands {

void register_output_commands(Commands& t) {
    // A switch that could not be saved still holds for this run; the answer says why.
    t.add("set_virtual_camera", {"on"}, [](AppState& app, bool on) {
        app.shared->compose.vcam.store(on);
        auto saved = save_appearance(*app.shared);
        if (!on) return saved;
        // Reads OBS's process and the registry off the command thread; nobody waits for it.
        auto check = base::spawn_thread("", [state = app.shared] { check_vcam_elevation(*state, *platform::system::linux_system()); });
        if (check) check->detach();
        return saved;
    });
    // Either path shows the canvas in the view, so stream mode is never refused.
    t.add("set_stream_mode", {"on"}, [](AppState& app, bool on) { app.shared->compose.stream_mode.store(on); });
    t.add("set_stream_view_rect", {"x", "y", "w", "h"}, [](AppState& app, int32_t x, int32_t y, int32_t w, int32_t h) {
        StreamViewRect r;
        r.set = w > 0 && h > 0;
        r.x = x;
        r.y = y;
        r.w = static_cast<uint32_t>(std::max(w, 0));
        r.h = static_cast<uint32_t>(std::max(h, 0));
        *app.shared->compose.stream_view_rect.lock() = r;
    });

    t.add("get_spout_status", [] {
        auto s = capture::get_spout_status(capture::spout_plugin_paths(data_dir()));
        Json j;
        j["obs_detected"] = s.obs_detected;
        j["already_installed"] = s.already_installed;
        j["should_prompt"] = s.should_prompt;
        return JsonText{j.dump()};
    });
    t.add("dismiss_spout_prompt", [] { capture::dismiss_spout_prompt(capture::spout_plugin_paths(data_dir())); });
    // The copy can take a while: it runs on a thread of its own and answers when done.
    t.add_async("install_spout_plugin", false, [](AppState&, const Json&, Reply reply) {
        auto started = base::spawn_thread("spout-install", [reply] {
            auto done = capture::install_spout_plugin(capture::spout_plugin_paths(data_dir()));
            reply(done ? Outcome(encode_result(*done)) : Outcome(std::unexpected(done.error())));
        });
        if (!started) reply(std::unexpected(std::string("spawn spout-install thread")));
        else started->detach();
    });
}

}  // namespace mirun::app::commands
