// Commands of the camera: its list and the person cut-out switch.
#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/sources/camera_source.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "capture/camera.hpp"

namespace mirun::app::commands {
namespace {
constexpr std::string_view kTarget = "mirun_app::commands::capture";
// A device that never answers its probe costs the page an empty list after this long.
constexpr auto kListTimeout = std::chrono::seconds(5);
}  // namespace

void register_camera_commands(Commands& t) {
    // Probing devices can block, so the list is answered from the camera lister's threads and the
    // command thread goes on serving other commands.
    t.add_async("list_capture_cameras", false, [](AppState&, const Json&, Reply reply) {
        if (config::fake_camera()) return reply(std::string(R"(["0: Fake Camera"])"));
        static capture::CameraListing listing(sources::list_camera_labels, kListTimeout);
        listing.request([reply](capture::CameraListing::List cams) {
            if (!cams) {
                base::log::warn(kTarget, "list_cameras failed e={}", cams.error());
                return reply(encode_result(std::vector<std::string>{}));
            }
            reply(encode_result(*cams));
        });
    });
    t.add("set_camera_cutout", {"on"}, [](AppState& app, bool on) {
        base::log::info(kTarget, "set_camera_cutout on={}", on);
        app.shared->capture.camera_cutout.store(on && config::camera_cutout_enabled());
        app.shared->capture.camera_cutout_failed.store(false);
    });
}

}  // namespace mirun::app::commands
