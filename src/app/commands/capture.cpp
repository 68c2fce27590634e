// Commands of the capture sources.
#include "app/commands/commands.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::commands {

void register_capture_commands(Commands& t) {
    t.add("get_capture_cursor_hidden", [](AppState& app) { return app.shared->capture_cursor_hidden.load(); });
    t.add("set_capture_cursor_hidden", {"hidden"}, [](AppState& app, bool hidden) {
        base::log::info("mirun_app::commands::capture", "set_capture_cursor_hidden hidden={}", hidden);
        app.shared->capture_cursor_hidden.store(hidden);
        app.shared->capture_cursor_changed.store(true);
    });
}

}  // namespace mirun::app::commands
