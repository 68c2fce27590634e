// Commands of the room background: the own offer (image, video), the host's choice, the receive
// policy and the decoded picture the page hands back.
#include <nlohmann/json.hpp>

#include "app/commands/commands.hpp"
#include "app/room_bg/selection/room_bg.hpp"
#include "app/state/state.hpp"

namespace mirun::app::commands {

// Every entry pairs a command name and its argument names with a lambda whose parameters after
// AppState stand in the same order, so a reordering on one side must be made on the other too. The
// lambdas keep nothing themselves: they pass the shared state to room_bg and hand back its result,
// error text included.
void register_room_bg_commands(Commands& t) {
    using Result = std::expected<void, std::string>;
    // The last argument of offer_room_bg has no counterpart among the page's arguments, so this
    // command always passes nullopt for it.
    t.add("set_my_room_bg", {"img", "source", "crop"},
          [](AppState& app, std::optional<std::string> img, std::optional<std::string> source,
             std::optional<std::vector<double>> crop) -> Result {
              return room_bg::offer_room_bg(*app.shared, img, source, crop, std::nullopt);
          });
    t.add("set_my_room_bg_video", {"mp4B64", "poster"}, [](AppState& app, std::string mp4, std::string poster) -> Result {
        return room_bg::set_my_room_bg_video(*app.shared, mp4, poster);
    });
    t.add("use_remembered_room_bg", [](AppState& app) -> Result { return room_bg::use_remembered_room_bg(*app.shared); });
    // The cell's lock lasts only for the copy into r, so the JSON is built without holding it.
    // With nothing remembered the page gets null, not an error.
    t.add("get_remembered_room_bg", [](AppState& app) -> Json {
        const auto r = *app.shared->room_bg.remembered_room_bg.lock();
        return r ? Json(room_bg::remembered_room_bg_json(*r)) : Json(nullptr);
    });
    t.add("set_room_bg_prefs", {"autoOffer", "remember"},
          [](AppState& app, std::optional<bool> auto_offer, std::optional<bool> remember) {
              room_bg::set_room_bg_prefs(*app.shared, auto_offer, remember);
          });
    t.add("get_room_bg_candidates", [](AppState& app) -> Json { return Json(room_bg::room_bg_candidates_json(*app.shared)); });
    t.add("select_room_bg", {"owner"},
          [](AppState& app, std::string owner) -> Result { return room_bg::select_room_bg(*app.shared, owner); });
    t.add("set_room_bg_recv_policy", {"policy"}, [](AppState& app, std::string policy) -> Result {
        return room_bg::set_room_bg_recv_policy(*app.shared, policy);
    });
    t.add("confirm_room_bg", {"accept"}, [](AppState& app, bool accept) { room_bg::confirm_room_bg(*app.shared, accept); });
    t.add("take_pending_room_bg", [](AppState& app) -> Json { return Json(room_bg::take_pending_room_bg(*app.shared)); });
    t.add("set_room_bg_pixels", {"owner", "rgbaB64", "width", "height"},
          [](AppState& app, std::string owner, std::string rgba, uint32_t width, uint32_t height) -> Result {
              return room_bg::set_room_bg_pixels(*app.shared, owner, rgba, width, height);
          });
    // The pixels arrive as base64, four characters for every three bytes: a 1280x720 RGBA picture
    // of 3686400 bytes becomes 4915200 characters, hence a limit of its own for this command.
    t.set_body_limit("set_room_bg_pixels", canvas_pixel_call_bytes);
    // The name stays in the table, but every call answers with an error and the argument is
    // ignored.
    t.add("debug_roombgv_push", {"to"},
          [](AppState&, std::string) -> Result { return std::unexpected(std::string("debug only")); });
}

}  // namespace mirun::app::commands
