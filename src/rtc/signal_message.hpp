#pragma once
// Envelopes of the "mirun-signal" data channel.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

namespace mirun::rtc {

namespace dc_signal {
struct Offer { std::string sdp; };
struct Answer { std::string sdp; };
struct Candidate { nlohmann::json candidate; };
struct App { nlohmann::json payload; };
}  // namespace dc_signal
using DcSignal = std::variant<dc_signal::Offer, dc_signal::Answer, dc_signal::Candidate, dc_signal::App>;

// Nothing for text that is not JSON, not addressed to self_id, lacks "payload", or is a
// signalling type without the field it needs.
std::optional<DcSignal> parse_signal_envelope(std::string_view text, const std::string& self_id);

// {"from","id","payload","to"} with id "<self>-app-<n>", n from one process-wide counter.
std::string make_signal_envelope(const std::string& self_id, const std::string& to, const nlohmann::json& payload);

}  // namespace mirun::rtc
