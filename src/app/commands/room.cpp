// Commands of the room: joining from the entry screen, leaving, and the host's arrangement and
// kick controls.
#include "app/commands/room.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/layers/color.hpp"
#include "app/commands/commands.hpp"
#include "app/diag/crash.hpp"
#include "app/layout/layout_memory.hpp"
#include "app/store/entry.hpp"
#include "app/layout/authority.hpp"
#include "app/layout/compose_lock.hpp"
#include "app/layout/host_controls.hpp"
#include "app/output/photo.hpp"
#include "app/store/settings.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "base/env.hpp"
#include "base/text.hpp"
#include "signal/url.hpp"

namespace mirun::app::commands {

// Accepts a code as people type it: " ab2cde " becomes "AB2CDE" before the check. Whatever fails
// the check gives no value, so a returned code is already in its final form.
std::optional<std::string> normalize_room_code(std::string_view typed) {
    std::string code = base::env::trim_unicode_space(typed);
    // Changes only the ASCII letters a to z; other bytes, such as those of full-width letters,
    // stay as they are and are left to the check below.
    for (char& c : code) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (!signal::is_room_code(code)) return std::nullopt;
    return code;
}

void register_room_commands(Commands& t) {
    // Answered once the service admits the participant or turns it away at the door (the refusal's
    // notice is the error), so that a refused join never reads as an entry.
    t.add_deferred("join_room", {"name", "title", "room", "bgOn", "bgC1", "bgC2", "bgGrad", "bgDir"},
                   [](AppState& app, Reply reply, std::string name, std::string title, std::string room, bool bg_on,
                      std::string bg_c1, std::string bg_c2, bool bg_grad, uint8_t bg_dir) {
                       // All checks come before the first change of state, so input refused here
                       // leaves the saved entry and the current identity untouched.
                       auto code = normalize_room_code(room);
                       if (!code) return reply(std::unexpected(std::string("ルームコードは英大文字/2-9 の6文字です")));
                       std::string trimmed = base::env::trim_unicode_space(name);
                       // Counts code points and not bytes, because a Japanese character takes
                       // three bytes in UTF-8 and would use up a byte limit much sooner.
                       if (base::code_points(trimmed) > kMaxNameCodePoints)
                           return reply(std::unexpected(fmt::format("名前は{}文字までです", kMaxNameCodePoints)));
                       if (base::code_points(title) > kMaxTitleCodePoints)
                           return reply(std::unexpected(fmt::format("肩書きは{}文字までです", kMaxTitleCodePoints)));
                       // Saved before the join is sent, so the entry screen's values are kept even
                       // when the room then refuses the participant.
                       save_entry_config(EntryConfig{trimmed, title, *code, bg_on, bg_c1, bg_c2, bg_grad, bg_dir});
                       EntryBackground bg{bg_on, bg_grad, unpack_rgb(parse_hex_color(bg_c1)),
                                          unpack_rgb(parse_hex_color(bg_c2)), bg_dir};
                       *app.shared->capture.entry_identity.lock() = EntryIdentity{trimmed, title, bg};
                       app.shared->capture.layout_pending.lock()->reset();
                       // Shared between this handler and the network side, whichever comes to
                       // answer. No refusal means admitted, and the page then gets the JSON text
                       // null.
                       auto answer = std::make_shared<net::JoinAnswer>([reply](std::optional<std::string> refusal) {
                           if (refusal) reply(std::unexpected(std::move(*refusal)));
                           else reply(std::string("null"));
                       });
                       // If the message cannot be sent, no one else will answer, so the page gets
                       // its error from here instead of waiting.
                       if (!app.net_tx.send(net::Join{trimmed, *code, answer}))
                           answer->give(std::string("ネットワークスレッドが起動していません"));
                   });
    t.add("leave_room", [](AppState& app) -> std::expected<void, std::string> {
        cancel_photo(*app.shared);  // a countdown left running would take its photo after the room is gone
        // Done before the leave message goes out, while the room's layout is still there to be
        // remembered.
        layout::remember_room_layout(*app.shared);
        send_hw_anomaly_log(app.shared->diag.session_log, false);
        if (!app.net_tx.send(net::Leave{})) return std::unexpected(std::string("ネットワークスレッドが起動していません"));
        return {};
    });
    t.add("set_arrange_mode", {"mode"}, [](AppState& app, std::string mode) -> std::expected<void, std::string> {
        // An unknown mode, or a call by someone who is not the host, is ignored and reported as
        // success, not as an error.
        if ((mode != "host" && mode != "self") || !layout::is_host(*app.shared)) return {};
        // The room is told first, then the choice is stored as the preference. An error returned
        // here therefore concerns only the saving; the mode has already been sent.
        layout::send_arrange_mode(*app.shared, mode);
        *app.shared->layout.arrange_mode_pref.lock() = mode;
        return save_appearance(*app.shared);
    });
    t.add("kick_peer", {"target", "duration"}, [](AppState& app, std::string target, int64_t duration) {
        layout::send_room_kick(*app.shared, target, duration);
    });
    // Values outside 1 to 60 are moved to the nearest bound and not refused: 0 becomes 1 and 120
    // becomes 60.
    t.add("set_host_fps_cap", {"cap"},
          [](AppState& app, uint32_t cap) { layout::set_host_fps_cap(*app.shared, std::clamp<uint32_t>(cap, 1, 60)); });
    t.add("transfer_host", {"target"},
          [](AppState& app, std::string target) { return layout::transfer_host(*app.shared, target); });
    t.add("toggle_room_lock", {"locked"}, [](AppState& app, bool locked) { layout::toggle_room_lock(*app.shared, locked); });
    t.add("toggle_compose_lock", {"locked"},
          [](AppState& app, bool locked) { layout::toggle_compose_lock(*app.shared, locked); });
}

}  // namespace mirun::app::commands
