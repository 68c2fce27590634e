#pragma once
// Every command the pages can call, registered by the file that owns its body.
#include <string_view>

#include "app/commands/app_state.hpp"
#include "app/commands/dispatcher.hpp"
#include "platform/shell/shell.hpp"

namespace mirun::app::commands {

using Commands = CommandTable<AppState>;

// One registration function per command file (commands/app.cpp, layer.cpp, room.cpp, ...); a new
// file declares its function here and register_all calls it.
void register_app_commands(Commands& table);
void register_layer_commands(Commands& table);
void register_capture_commands(Commands& table);
void register_room_commands(Commands& table);
void register_room_bg_commands(Commands& table);
void register_layout_commands(Commands& table);
void register_settings_commands(Commands& table);
void register_state_commands(Commands& table);
void register_output_commands(Commands& table);
void register_preset_commands(Commands& table);
void register_share_commands(Commands& table);
void register_autofit_commands(Commands& table);
void register_camera_commands(Commands& table);
void register_picture_commands(Commands& table);
void register_room_item_commands(Commands& table);
void register_photo_commands(Commands& table);
void register_all(Commands& table);

// The table of the running program, built on first use.
const Commands& command_table();

// How large the arguments of a call to `name` may be: the shell's ordinary limit, raised to the
// command's own where it has one.
std::size_t command_body_limit(const Commands& table, std::string_view name);

// The limit of a call that hands over one canvas-sized picture (a guide, a room background).
std::size_t canvas_pixel_call_bytes();

// The shell's command handler: parses the arguments, dispatches by exact name, and turns the
// outcome into the shell's reply. False, without answering, for an unregistered name.
bool invoke_handler(AppState& app, const Commands& table, std::string_view name, std::string_view args_json,
                    platform::shell::Responder respond);

}  // namespace mirun::app::commands
