#include "app/diag/anomaly.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <cctype>
#include <set>

#include "app/config/config.hpp"
#include "app/diag/environment.hpp"
#include "app/diag/log_upload.hpp"
#include "app/diag/redaction.hpp"
#include "base/locked.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::betalog";
// Texts carry layer names, counts and error texts, so a fault that recurs with varying details
// would otherwise grow the set and post a report for each; past this many a session sends no more.
constexpr size_t kMaxReportsPerSession = 32;

// The first n code points of UTF-8 text.
std::string first_code_points(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

// FFmpeg's messages name the codec context by its address ("[h264_nvenc @ 0x7f…]"), which differs
// at every encoder open: the same fallback at the next pipeline start must count as seen.
std::string report_key(std::string_view message) {
    static constexpr std::string_view kAt = " @ 0x";
    std::string key;
    key.reserve(message.size());
    size_t i = 0;
    while (i < message.size()) {
        if (message.substr(i, kAt.size()) == kAt) {
            size_t j = i + kAt.size();
            while (j < message.size() && std::isxdigit(static_cast<unsigned char>(message[j]))) ++j;
            key += " @";
            i = j;
            continue;
        }
        key += message[i++];
    }
    return key;
}

}  // namespace

std::atomic<bool>& hw_anomaly() {
    static std::atomic<bool> f{false};
    return f;
}
std::atomic<bool>& hw_anomaly_sent() {
    static std::atomic<bool> f{false};
    return f;
}

std::atomic<bool>& uploads_declined() {
    static std::atomic<bool> f{false};
    return f;
}

std::string build_hw_debug_report(std::string_view message) {
    std::string text = "=== Mirun (アプリ版 v0.8.5) HW デバッグ自動報告 ===\n";
    auto lines = env_info_lines();
    if (!lines.empty()) text += fmt::format("{}\n", fmt::join(lines, "\n"));
    text += message;
    return redact_secrets(text);
}

void send_hw_debug_report(std::string_view message) {
    hw_anomaly().store(true);
    std::string report = build_hw_debug_report(message);
    if (uploads_declined().load()) return;
    if (config::hw_debug_upload_enabled()) send_session_log(report_service_base(), "hw-debug", report);
    auto hook = config::discord_webhook();
    if (!hook || hook->empty() || uploads_declined().load()) return;
    nlohmann::ordered_json body = {{"content", "```\n" + first_code_points(report, 1800) + "\n```"}};
    auto r = post_json(*hook, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (!r) base::log::warn(kTarget, "HW デバッグ報告の Discord webhook 送信失敗 e={}", redact_secrets(r.error()));
    else base::log::info(kTarget, "HW デバッグ報告を Discord webhook に送信完了 status={}", *r);
}

// A fallback that recurs per peer or per pipeline would post the same report each time.
base::Locked<std::set<std::string>>& reported_this_session() {
    static auto* sent = new base::Locked<std::set<std::string>>();
    return *sent;
}

void forget_reported_anomalies() { reported_this_session().lock_ignoring_poison()->clear(); }

void report_hw_anomaly(std::string message) {
    hw_anomaly().store(true);
    {
        auto sent = reported_this_session().lock_ignoring_poison();
        auto key = report_key(message);
        if (sent->contains(key) || sent->size() >= kMaxReportsPerSession) return;
        sent->insert(std::move(key));
    }
    auto t = base::spawn_thread("", [m = std::move(message)] { send_hw_debug_report(m); });
    if (t) t->detach();
}

}  // namespace mirun::app
