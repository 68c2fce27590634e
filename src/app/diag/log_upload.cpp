/*
 * Sends JSON to the service with libcurl, one fresh handle per request, blocking the caller until
 * the answer or the time-out. The session log upload redacts its text, builds the body and passes
 * it to the shared POST function, then only logs the outcome.
 */
#include "app/diag/log_upload.hpp"

#include <curl/curl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "app/config/config.hpp"
#include "app/diag/redaction.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::betalog";

void curl_init_once() {
    static std::once_flag once;
    // Uploads can start on several threads at once, and libcurl's global setup must be finished
    // before any handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Claiming every byte as consumed keeps the transfer going; without a callback libcurl would print
// the response to stdout.
size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

std::expected<long, std::string> post_json(const std::string& url, const std::string& body) {
    curl_init_once();
    CURL* c = curl_easy_init();
    if (!c) return std::unexpected(std::string("client"));
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    // libcurl does not copy this buffer, so body must stay alive until the transfer ends.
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
    // Only transport failures are errors; an HTTP 500 is returned as a value.
    if (rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(rc)));
    return status;
}

std::string report_service_base() {
    auto v = config::signal_base();
    return v && !v->empty() ? *v : std::string("http://127.0.0.1:47800");
}

void send_session_log(std::string_view base_url, std::string_view room, std::string_view log) {
    std::string url(base_url);
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/beta-log";
    nlohmann::ordered_json body = {{"log", redact_secrets(log)}, {"room", std::string(room)}};
    // Invalid UTF-8 in the log is replaced, as the default handler would throw and lose the
    // upload.
    auto r = post_json(url, body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    if (!r) base::log::warn(kTarget, "beta-log 送信失敗 e={}", redact_secrets(r.error()));
    else base::log::info(kTarget, "beta-log 送信完了 status={}", *r);
}

}  // namespace mirun::app
