#pragma once
// The cells of the diagnostics: the session log the reports and the upload render.
#include "app/diag/session_log.hpp"
#include "base/locked.hpp"

namespace mirun::app {

struct DiagCells {
    // The session starts it; every subsystem adds its timeline lines through push_timeline, so the
    // log keeps what happened in the order it happened wherever it happened.
    base::Locked<SessionLog> session_log;
};

}  // namespace mirun::app
