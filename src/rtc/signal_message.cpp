/*
 * Converts data-channel text to a typed DcSignal and wraps outgoing payloads in an envelope.
 * Parsing first bounds the nesting, then checks the address, then picks a variant from the
 * payload's type. Building stamps each envelope with an id from an atomic counter, so calls from
 * several threads get different numbers.
 */
#include "rtc/signal_message.hpp"

#include <atomic>

#include "base/json_limits.hpp"

namespace mirun::rtc {
namespace {
std::atomic<uint64_t> g_app_sequence{0};
}

std::optional<DcSignal> parse_signal_envelope(std::string_view text, const std::string& self_id) {
    // A peer's text: a deep one is refused before the payload is parsed and copied.
    if (!base::json_nesting_within(text)) return std::nullopt;
    // With exceptions off, bad JSON comes back as a discarded value, tested below.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto to = j.find("to");
    auto payload = j.find("payload");
    if (to == j.end() || !to->is_string() || to->get_ref<const std::string&>() != self_id || payload == j.end())
        return std::nullopt;
    const nlohmann::json& p = *payload;
    if (p.is_object()) {
        auto type = p.find("type");
        if (type != p.end() && type->is_string()) {
            const std::string& t = type->get_ref<const std::string&>();
            if (t == "offer" || t == "answer") {
                auto sdp = p.find("sdp");
                if (sdp == p.end() || !sdp->is_string()) return std::nullopt;
                if (t == "offer") return dc_signal::Offer{sdp->get<std::string>()};
                return dc_signal::Answer{sdp->get<std::string>()};
            }
            if (t == "ice-candidate") {
                auto c = p.find("candidate");
                if (c == p.end()) return std::nullopt;
                return dc_signal::Candidate{*c};
            }
        }
    }
    // A payload that is not an object, or whose type is missing, not a string or unknown, is
    // passed on whole, so {"type":"layout"} becomes App rather than an error.
    return dc_signal::App{p};
}

std::string make_signal_envelope(const std::string& self_id, const std::string& to, const nlohmann::json& payload) {
    nlohmann::ordered_json env;
    env["from"] = self_id;
    env["id"] = self_id + "-app-" + std::to_string(g_app_sequence.fetch_add(1));
    env["payload"] = payload;
    env["to"] = to;
    return env.dump();
}

}  // namespace mirun::rtc
