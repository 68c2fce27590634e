// Commands of photos: the shot (own or room-wide), its status for the page, and the folder.
#include <algorithm>

#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/room_out.hpp"
#include "app/output/photo.hpp"
#include "app/state/state.hpp"
#include "platform/system/opener.hpp"

namespace mirun::app::commands {

// Arms a photo on this machine or in the whole room, and gives the page its status and its folder.
// Both ways of starting end in arm_photo, which can still refuse; the room way first asks whether
// this machine is the host and whether a shot is under way, then tells the peers and arms here. A
// refusal goes back as the error text of the command.
std::expected<void, std::string> start_room_photo(SharedState& st, uint32_t sec) {
    if (!layout::is_host(st)) return std::unexpected(std::string("全員に出力はホストのみ"));
    if (photo_busy(*st.compose.photo_state.lock(), Clock::now())) return std::unexpected(std::string(kPhotoBusy));
    // Capped before it is sent, so peers get the number that is counted here: 30 becomes 10.
    const uint32_t s = std::min<uint32_t>(sec, 10);
    (void)layout::send_room_json(st, nlohmann::json{{"type", "photo"}, {"sec", s}});
    if (!arm_photo(st, s, "local")) return std::unexpected(std::string(kPhotoBusy));
    return {};
}

void register_photo_commands(Commands& t) {
    t.add("photo_start", {"sec", "all"}, [](AppState& app, uint32_t sec, bool all) -> std::expected<void, std::string> {
        if (!config::photo_enabled()) return std::unexpected(std::string("撮影は無効です"));
        if (all) return start_room_photo(*app.shared, sec);
        if (!arm_photo(*app.shared, sec, "local")) return std::unexpected(std::string(kPhotoBusy));
        return {};
    });
    t.add("photo_status", [](AppState& app) {
        const PhotoStatus s = photo_status(*app.shared);
        Json j;
        j["counting"] = s.counting;
        j["remaining_ms"] = s.remaining_ms;
        j["total_ms"] = s.total_ms;
        j["seq"] = s.seq;
        j["last_ok"] = s.last_ok;
        j["last_file"] = s.last_file;
        j["last_error"] = s.last_error;
        return j;
    });
    t.add("photo_open_dir", [] {
        const auto dir = photo_dir();
        std::error_code ec;
        // The folder may not exist yet; with the error code a failure doesn't throw, and the
        // opener is called either way.
        std::filesystem::create_directories(dir, ec);
        (void)platform::system::open_in_file_manager(dir);
    });
}

}  // namespace mirun::app::commands
