// Commands of the camera: its list and the person cut-out switch.
#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "capture/camera.hpp"

#include <fmt/format.h>

namespace mirun::app::commands {
namespace {
constexpr std::string_view kTarget = "mirun_app::commands::capture";
}

void register_camera_commands(Commands& t) {
    t.add("list_capture_cameras", [](AppState&) {
        std::vector<std::string> out;
        if (config::fake_camera()) return std::vector<std::string>{"0: Fake Camera"};
        auto cams = capture::list_cameras(*platform::camera::v4l2_backend());
        if (!cams) {
            base::log::warn(kTarget, "list_cameras failed e={}", cams.error());
            return out;
        }
        for (const auto& c : *cams) out.push_back(fmt::format("{}: {}", c.index, c.name));
        return out;
    });
    t.add("set_camera_cutout", {"on"}, [](AppState& app, bool on) {
        base::log::info(kTarget, "set_camera_cutout on={}", on);
        app.shared->camera_cutout.store(on && config::camera_cutout_enabled());
        app.shared->camera_cutout_failed.store(false);
    });
}

}  // namespace mirun::app::commands
