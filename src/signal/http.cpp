/*
 * Each call makes one blocking HTTP exchange on its own libcurl easy handle, so no option or
 * connection carries over to the next call. An HTTP status such as 404 or 500 still returns an
 * HttpReply; HttpError means that the handle could not be created or the transfer did not
 * complete.
 */
#include "signal/http.hpp"

#include <curl/curl.h>

#include <mutex>

#include "base/env.hpp"

namespace mirun::signal {
namespace {

// libcurl may call this many times for one body; returning anything but size * n makes it abort
// the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

std::expected<HttpReply, HttpError> http_request(const std::string& url, std::optional<std::string_view> body,
                                                 std::string_view content_type, std::chrono::milliseconds timeout) {
    static std::once_flag once;
    // Global setup has to happen once before the handles, even when threads make their first
    // requests together.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CURL* curl = curl_easy_init();
    if (!curl) return std::unexpected(HttpError{true, "curl_easy_init failed"});
    HttpReply reply;
    curl_slist* headers = nullptr;
    std::string type_header;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // An empty string also overrides proxy settings from the environment; leaving the option unset
    // would not.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    if (auto ca = base::env::value("MIRUN_TEST_CA_FILE"); ca && !ca->empty())
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca->c_str());
    if (body) {
        type_header = "Content-Type: " + std::string(content_type);
        headers = curl_slist_append(headers, type_header.c_str());
        // Drops the header with which libcurl may wait for a 100 Continue before sending a larger
        // body.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // libcurl keeps this pointer without copying, so the caller's bytes must live until
        // curl_easy_perform returns; the explicit size allows a view without a terminator.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::unexpected(HttpError{false, curl_easy_strerror(rc)});
    return reply;
}

}  // namespace mirun::signal
