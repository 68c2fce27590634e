#pragma once
// Credentials never leave in logs, environment lines or reports.
#include <string>
#include <string_view>

namespace mirun::app {

// The webhook URL, the user part of any URL and webhook tokens are replaced by "[redacted]".
std::string redact_secrets(std::string_view text);

}  // namespace mirun::app
