// Commands of the application itself: version, notices for the page, the manual-trim requests.
#include "app/commands/commands.hpp"
#include "app/store/entry.hpp"
#include "app/state/state.hpp"

namespace mirun::app::commands {

namespace {

std::optional<std::string> take(base::Locked<std::optional<std::string>>& slot) {
    auto guard = slot.lock();
    return std::exchange(*guard, std::nullopt);
}

}  // namespace

void register_app_commands(Commands& t) {
    t.add("get_app_version", [] { return std::string("0.8.5"); });
    t.add("get_entry_config", [] { return JsonText{entry_config_json(get_entry_config())}; });
    t.add("take_trim_manual_request",
          [](AppState& app) { return app.shared->trim_manual_request.exchange(false); });
    t.add("take_game_trim_manual_request",
          [](AppState& app) { return app.shared->game_trim_manual_request.exchange(false); });
    t.add("take_session_notice", [](AppState& app) { return take(app.shared->session_notice); });
    t.add("take_toast_notice", [](AppState& app) { return take(app.shared->toast); });
    t.add("take_pending_peer_imgs", [](AppState& app) {
        std::vector<std::pair<std::string, std::string>> out;
        auto queue = app.shared->pending_peer_images.lock();
        for (auto& image : *queue) out.emplace_back(std::move(image.peer_id), std::move(image.data_url));
        queue->clear();
        return out;
    });
}

}  // namespace mirun::app::commands
