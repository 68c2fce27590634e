#pragma once
// Crash reports. Fatal signals (on each thread's alternate stack) stand in for the fatal-exception
// filter: the handler writes the FATAL lines to stderr, hands the report to a reporter thread
// started in advance (the signal path allocates nothing), waits about 5 s and ends the process.
// Panics (an exception escaping a thread body, or std::terminate) get a "💥 panic:" report.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/diag/session_log.hpp"
#include "base/locked.hpp"

namespace mirun::app {

// First thing at start: installs the signal handlers, std::set_terminate and the panic handler,
// and starts the reporter thread. Later calls do nothing.
void install_crash_handlers();

// The Windows exception code a fatal signal reports as (0 for other signals).
uint32_t exception_code_for_signal(int sig);

// The report of a panic: "💥 panic: {info}\n{backtrace}". Sends it (waiting a bounded time),
// then prints the panic information to stderr.
void panic_hook(std::string_view thread_name, std::string_view panic_info);

// Sends the session log once per session after a hardware anomaly: blocking at window close,
// from a detached thread when leaving a room.
void send_hw_anomaly_log(base::Locked<SessionLog>& session_log, bool blocking);

}  // namespace mirun::app
