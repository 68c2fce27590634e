#pragma once
// "Send log": the rendered session log with the diagnostic report, uploaded from its own thread.
#include <expected>
#include <string>

#include "app/diag/session_log.hpp"
#include "base/locked.hpp"

namespace mirun::app {

// Builds the full report from the log and uploads it to the service under the room tag.
void send_diag_log_thread(std::string log, std::string room);
// Refuses without a log; otherwise starts the upload and returns at once. Asking to send ends an
// earlier "no".
std::expected<void, std::string> send_beta_log(base::Locked<SessionLog>& session_log);
// The user answered "no": nothing more leaves on its own until the user asks to send the log.
void decline_log_uploads();

}  // namespace mirun::app
