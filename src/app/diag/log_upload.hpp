#pragma once
// Uploads to the service: the session log to /beta-log, and the one JSON POST every report uses.
#include <expected>
#include <string>
#include <string_view>

namespace mirun::app {

// The service base: MIRUN_SIGNAL_BASE, else the built-in local service.
std::string report_service_base();
// POSTs {"log","room"} to BASE/beta-log (trailing '/' of the base dropped), 10 s time-out.
// The outcome is only logged.
void send_session_log(std::string_view base, std::string_view room, std::string_view log);
// One JSON POST with a 10 s time-out: the HTTP status, or the transport error text.
std::expected<long, std::string> post_json(const std::string& url, const std::string& body);

}  // namespace mirun::app
