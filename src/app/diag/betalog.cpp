#include "app/diag/betalog.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::betalog";

struct EnvInfo {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> entries;
};

EnvInfo& env_info() {
    static EnvInfo* e = new EnvInfo;  // never destroyed: report threads may read it during exit
    return *e;
}

float seconds_since(const std::optional<std::chrono::steady_clock::time_point>& start) {
    if (!start) return 0.0f;
    auto now = std::chrono::steady_clock::now();
    if (now < *start) return 0.0f;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start).count();
    return static_cast<float>(static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
}

}  // namespace

void start_session_log(SessionLog& log, std::string room, std::string name) {
    log.start = std::chrono::steady_clock::now();
    log.room = std::move(room);
    log.name = std::move(name);
    push_timeline_str(log, "セッション開始");
}

void push_timeline(SessionLog& log, std::string text) {
    log.timeline.emplace_back(seconds_since(log.start), std::move(text));
    if (log.timeline.size() > kTimelineCap)
        log.timeline.erase(log.timeline.begin(), log.timeline.begin() + static_cast<ptrdiff_t>(log.timeline.size() - kTimelineCap));
}

void push_timeline_str(SessionLog& log, std::string_view text) { push_timeline(log, std::string(text)); }

void set_session_peers(SessionLog& log, uint64_t peers) {
    log.peers = peers;
    log.max_participants = std::max(log.max_participants, peers + 1);
}
void add_session_peer(SessionLog& log) { set_session_peers(log, log.peers + 1); }
void remove_session_peer(SessionLog& log) { set_session_peers(log, log.peers == 0 ? 0 : log.peers - 1); }

std::optional<std::string> render_session_log(const SessionLog& log) {
    if (log.timeline.empty()) return std::nullopt;
    uint64_t minutes = 0;
    if (log.start && std::chrono::steady_clock::now() >= *log.start)
        minutes = static_cast<uint64_t>(
                      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *log.start).count()) /
                  60;
    std::vector<std::string> lines{
        "=== Mirun (アプリ版) セッションログ ===",
        fmt::format("ルーム: {}", log.room.empty() ? "?" : log.room),
        fmt::format("名前: {}", log.name.empty() ? "?" : log.name),
        fmt::format("セッション時間: {}分", minutes),
        fmt::format("参加人数（最大）: {}人", log.max_participants),
        "バージョン: v0.8.5",
    };
    bool sent = false;
    for (auto& l : env_info_lines()) {
        if (l.starts_with("送信:")) sent = true;
        lines.push_back(std::move(l));
    }
    if (!sent) lines.emplace_back("送信: このセッションでは送信していない");
    lines.emplace_back("");
    lines.emplace_back("[タイムライン]");
    for (const auto& [sec, text] : log.timeline) lines.push_back(fmt::format("+{:.1f}s {}", sec, text));
    return fmt::format("{}", fmt::join(lines, "\n"));
}

void set_env_info(std::string_view key, std::string value) {
    value = redact_secrets(value);
    base::log::info(kTarget, "環境情報 {}: {}", key, value);
    auto& e = env_info();
    std::lock_guard l(e.mutex);
    for (auto& [k, v] : e.entries)
        if (k == key) {
            v = std::move(value);
            return;
        }
    e.entries.emplace_back(std::string(key), std::move(value));
}

std::vector<std::string> env_info_lines() {
    auto& e = env_info();
    std::lock_guard l(e.mutex);
    std::vector<std::string> out;
    for (const auto& [k, v] : e.entries) out.push_back(k + ": " + v);
    return out;
}

std::atomic<bool>& hw_anomaly() {
    static std::atomic<bool> f{false};
    return f;
}
std::atomic<bool>& hw_anomaly_sent() {
    static std::atomic<bool> f{false};
    return f;
}

void reset_session_log() {
    hw_anomaly().store(false);
    hw_anomaly_sent().store(false);
    {
        auto& e = env_info();
        std::lock_guard l(e.mutex);
        std::erase_if(e.entries, [](const auto& kv) { return kv.first != "GPU"; });
    }
    // Diagnostics statistics are reset here too once the sampler exists.
}

std::string redact_secrets(std::string_view text) {
    std::string out(text);
    if (auto hook = base::env::value("MIRUN_DISCORD_WEBHOOK"); hook && !hook->empty()) {
        for (size_t p; (p = out.find(*hook)) != std::string::npos;) out.replace(p, hook->size(), "[redacted]");
    }
    // scheme://user:password@host -> scheme://[redacted]@host
    for (size_t from = 0; (from = out.find("://", from)) != std::string::npos;) {
        size_t start = from + 3;
        size_t end = out.find_first_of("/?# \t\r\n\"'", start);
        if (end == std::string::npos) end = out.size();
        size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
        if (at != std::string::npos && at >= start && at < end) {
            out.replace(start, at - start, "[redacted]");
            end = start + 10 + (end - at);
        }
        from = end;
    }
    // Webhook tokens: .../api/webhooks/<id>/<token>
    for (size_t p = 0; (p = out.find("/api/webhooks/", p)) != std::string::npos;) {
        size_t id_end = out.find('/', p + 14);
        if (id_end == std::string::npos) break;
        size_t tok_end = out.find_first_of("/?# \t\r\n\"'", id_end + 1);
        if (tok_end == std::string::npos) tok_end = out.size();
        out.replace(id_end + 1, tok_end - id_end - 1, "[redacted]");
        p = id_end;
    }
    return out;
}

namespace {

void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// One JSON POST; the HTTP status, or the transport error text.
std::expected<long, std::string> post_json(const std::string& url, const std::string& body) {
    curl_init_once();
    CURL* c = curl_easy_init();
    if (!c) return std::unexpected(std::string("client"));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10'000L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return status;
}

// The first n code points of UTF-8 text.
std::string first_code_points(std::string_view s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return std::string(s.substr(0, i));
}

}  // namespace

std::string report_service_base() {
    auto v = base::env::value("MIRUN_SIGNAL_BASE");
    return v && !v->empty() ? *v : std::string("http://127.0.0.1:47800");
}

void send_session_log(std::string_view base_url, std::string_view room, std::string_view log) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/beta-log";
    nlohmann::ordered_json body = {{"log", redact_secrets(log)}, {"room", std::string(room)}};
    auto r = post_json(url, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (!r) base::log::warn(kTarget, "beta-log 送信失敗 e={}", redact_secrets(r.error()));
    else base::log::info(kTarget, "beta-log 送信完了 status={}", *r);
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
    if (!(base::env::value("MIRUN_HW_DEBUG") == "0")) send_session_log(report_service_base(), "hw-debug", report);
    auto hook = base::env::value("MIRUN_DISCORD_WEBHOOK");
    if (!hook || hook->empty()) return;
    nlohmann::ordered_json body = {{"content", "```\n" + first_code_points(report, 1800) + "\n```"}};
    auto r = post_json(*hook, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (!r) base::log::warn(kTarget, "HW デバッグ報告の Discord webhook 送信失敗 e={}", redact_secrets(r.error()));
    else base::log::info(kTarget, "HW デバッグ報告を Discord webhook に送信完了 status={}", *r);
}

void report_hw_anomaly(std::string message) {
    hw_anomaly().store(true);
    auto t = base::spawn_thread("", [m = std::move(message)] { send_hw_debug_report(m); });
    if (t) t->detach();
}

}  // namespace mirun::app
