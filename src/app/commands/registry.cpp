/*
 * Collects the commands of all groups into one table and runs a command from it by name with JSON
 * arguments. The table is built on first use and only read afterwards. A call is looked up, its
 * arguments are parsed, and the handler gets a Reply that turns its outcome into the page's
 * answer. A failure in parsing or an exception from the handler is answered as an error of that
 * call.
 */
#include "app/commands/commands.hpp"

#include <algorithm>

#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app::commands {

void register_all(Commands& table) {
    register_app_commands(table);
    register_layer_commands(table);
    register_capture_commands(table);
    register_room_commands(table);
    register_room_bg_commands(table);
    register_layout_commands(table);
    register_settings_commands(table);
    register_state_commands(table);
    register_output_commands(table);
    register_preset_commands(table);
    register_share_commands(table);
    register_autofit_commands(table);
    register_camera_commands(table);
    register_picture_commands(table);
    register_room_item_commands(table);
    register_photo_commands(table);
}

const Commands& command_table() {
    // A local static is initialised once, even when several threads ask for it at the same time.
    static const Commands table = [] {
        Commands t;
        register_all(t);
        return t;
    }();
    return table;
}

std::size_t command_body_limit(const Commands& table, std::string_view name) {
    // A command's own limit only ever raises the ordinary one: a small canvas keeps it.
    return std::max(table.body_limit(name).value_or(0), platform::shell::kMaxCommandBodyBytes);
}

// Returns false only for an unknown name, and then respond has not been called, so the caller has
// to answer.
bool invoke_handler(AppState& app, const Commands& table, std::string_view name, std::string_view args_json,
                    platform::shell::Responder respond) {
    const auto* entry = table.find(name);
    if (entry == nullptr) return false;
    std::vector<RepeatedArgKey> repeats;
    auto args = parse_args(name, args_json, &repeats);
    if (!args) {
        respond(platform::shell::CommandReply::error(args.error()));
        return true;
    }
    // Holds its own copy of respond, so a deferred command can keep the Reply and answer after
    // this function has returned.
    Reply reply = [respond](Outcome outcome) {
        if (outcome)
            respond(platform::shell::CommandReply::result(std::move(*outcome)));
        else
            respond(platform::shell::CommandReply::error(std::move(outcome.error())));
    };
    try {
        RepeatedArgKeys named(repeats);  // the arguments are read before invoke returns
        table.invoke(app, name, *args, reply);
    } catch (...) {
        // A body that failed (a poisoned cell, say) fails this call only.
        auto what = base::describe_current_exception();
        base::log::error("mirun_app::commands", "command {} failed: {}", name, what);
        respond(platform::shell::CommandReply::error(fmt::format("command {} failed: {}", name, what)));
    }
    return true;
}

}  // namespace mirun::app::commands
