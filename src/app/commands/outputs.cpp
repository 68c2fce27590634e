// Commands of the canvas outputs: the virtual camera and the stream view.
#include "app/commands/commands.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"

namespace mirun::app::commands {

void register_output_commands(Commands& t) {
    t.add("set_virtual_camera", {"on"}, [](AppState& app, bool on) {
        app.shared->vcam.store(on);
        save_appearance(*app.shared);
    });
    t.add("set_stream_mode", {"on"}, [](AppState& app, bool on) -> std::expected<void, std::string> {
        if (on && !*app.shared->gpu_device.lock())
            return std::unexpected(std::string("GPU 合成が無効なため配信モードは使えません"));
        app.shared->stream_mode.store(on);
        return {};
    });
    t.add("set_stream_view_rect", {"x", "y", "w", "h"}, [](AppState& app, int32_t x, int32_t y, int32_t w, int32_t h) {
        StreamViewRect r;
        r.set = w > 0 && h > 0;
        r.x = x;
        r.y = y;
        r.w = static_cast<uint32_t>(std::max(w, 0));
        r.h = static_cast<uint32_t>(std::max(h, 0));
        *app.shared->stream_view_rect.lock() = r;
    });
}

}  // namespace mirun::app::commands
