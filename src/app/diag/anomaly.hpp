#pragma once
// The hardware-anomaly flags and the hardware-debug report.
#include <atomic>
#include <string>
#include <string_view>

namespace mirun::app {

std::atomic<bool>& hw_anomaly();
std::atomic<bool>& hw_anomaly_sent();
// Set when the user answers "no" to sending the log: from then on nothing is uploaded on its own
// (the anomaly log, hardware-debug reports, the webhook, the ICE statistics) until the user asks
// to send the log.
std::atomic<bool>& uploads_declined();

// The hardware-debug report text: header, environment lines, then the message.
std::string build_hw_debug_report(std::string_view message);
// Sets the anomaly flag, then posts the report to the service (unless MIRUN_HW_DEBUG is "0")
// and to MIRUN_DISCORD_WEBHOOK when set; blocks for the uploads. Nothing is posted once the user
// declined.
void send_hw_debug_report(std::string_view message);
// Sets the anomaly flag and sends the report from a detached thread; never blocks. A report
// already sent in this room session is not sent again, and a session sends only a few dozen.
void report_hw_anomaly(std::string message);
// At each session start.
void forget_reported_anomalies();

}  // namespace mirun::app
