#pragma once
// The session log: the latest room session's timeline and figures (a shared-state cell), the
// process-wide environment lines, and the hardware-anomaly flags.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirun::app {

inline constexpr size_t kTimelineCap = 2000;

struct SessionLog {
    std::string room;
    std::string name;
    std::vector<std::pair<float, std::string>> timeline;
    std::optional<std::chrono::steady_clock::time_point> start;
    uint64_t peers = 0;
    uint64_t max_participants = 1;
};

// Callers hold the session_log lock around these.
void start_session_log(SessionLog& log, std::string room, std::string name);
void push_timeline(SessionLog& log, std::string text);
void push_timeline_str(SessionLog& log, std::string_view text);
std::optional<std::string> render_session_log(const SessionLog& log);
// Room events keep the participant figures with these.
void set_session_peers(SessionLog& log, uint64_t peers);
void add_session_peer(SessionLog& log);
void remove_session_peer(SessionLog& log);

void set_env_info(std::string_view key, std::string value);
std::vector<std::string> env_info_lines();
// Every join: clears both anomaly flags and every environment line but "GPU".
void reset_session_log();

std::atomic<bool>& hw_anomaly();
std::atomic<bool>& hw_anomaly_sent();

// --- Uploads ---

// The service base: MIRUN_SIGNAL_BASE, else the built-in local service.
std::string report_service_base();
// POSTs {"log","room"} to BASE/beta-log (trailing '/' of the base dropped), 10 s time-out.
// The outcome is only logged.
void send_session_log(std::string_view base, std::string_view room, std::string_view log);
// The hardware-debug report text: header, environment lines, then the message.
std::string build_hw_debug_report(std::string_view message);
// Sets the anomaly flag, then posts the report to the service (unless MIRUN_HW_DEBUG is "0")
// and to MIRUN_DISCORD_WEBHOOK when set; blocks for the uploads.
void send_hw_debug_report(std::string_view message);
// Sets the anomaly flag and sends the report from a detached thread; never blocks.
void report_hw_anomaly(std::string message);

// Credentials never leave in logs, environment lines or reports: the webhook URL and the user
// part of any URL are replaced.
std::string redact_secrets(std::string_view text);

}  // namespace mirun::app
