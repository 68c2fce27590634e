// Commands of the application itself: version and update check, outside links, the session-log
// upload, notices for the page, the manual-trim requests.
#include "app/commands/app.hpp"

#include <charconv>
#include <chrono>

#include "app/commands/commands.hpp"
#include "app/diag/beta_log.hpp"
#include "app/diag/log_upload.hpp"
#include "app/diag/session_log.hpp"
#include "app/store/entry.hpp"
#include "app/state/state.hpp"
#include "base/env.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/system/opener.hpp"
#include "signal/http.hpp"
#include "signal/url.hpp"

namespace mirun::app::commands {

namespace {

constexpr const char* kTarget = "mirun_app::commands::app";
// Must itself be readable by parse_version, or newer_version would never report an update.
constexpr std::string_view kVersion = "0.8.5";

// The result points into the caller's text, so that text has to outlive it.
std::string_view trim(std::string_view s) {
    const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

std::expected<void, std::string> open_in_browser(const std::string& url) {
    if (auto opened = platform::system::open_url(url); !opened)
        return std::unexpected(fmt::format("ブラウザを開けませんでした: {}", opened.error()));
    return {};
}

// Reading and emptying happen under one lock, so a notice is handed out once even if two calls
// meet.
std::optional<std::string> take(base::Locked<std::optional<std::string>>& slot) {
    auto guard = slot.lock();
    return std::exchange(*guard, std::nullopt);
}

}  // namespace

std::optional<std::array<uint32_t, 3>> parse_version(std::string_view text) {
    text = trim(text);
    while (text.starts_with('v')) text.remove_prefix(1);
    std::array<uint32_t, 3> parts{};
    for (size_t i = 0; i < 3; ++i) {
        const size_t dot = text.find('.');
        // The first two parts must be followed by a dot and the third must not, which fixes the
        // count at three.
        if ((i < 2) != (dot != std::string_view::npos)) return std::nullopt;
        std::string_view part = text.substr(0, dot);
        // from_chars does not take a plus sign, so one is removed by hand.
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty()) return std::nullopt;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), parts[i]);
        // Refuses a number too large for 32 bits, and a part with anything after its digits.
        if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view{} : text.substr(dot + 1);
    }
    return parts;
}

// Gives the trimmed text as the service sent it, including a leading v, and only when it is newer
// than kVersion.
std::optional<std::string> newer_version(std::string_view body) {
    // Exceptions are off: malformed text yields a discarded value, which the object check turns
    // away.
    const auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object()) return std::nullopt;
    const auto it = j.find("latest");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    const std::string latest(trim(it->get_ref<const std::string&>()));
    base::log::info(kTarget, "最新版チェック latest={} current={}", latest, kVersion);
    const auto theirs = parse_version(latest), ours = parse_version(kVersion);
    // Arrays compare number by number from the left, so 0.10.0 is newer than 0.8.5, which a
    // comparison of the texts would get wrong.
    if (!theirs || !ours || !(*ours < *theirs)) return std::nullopt;
    return latest;
}

// The answer is JSON text: an object with both versions, or null for no update and for failure
// alike. It catches everything because it runs on a detached thread, where an escaping exception
// would end the process.
std::string update_check_answer(const std::function<std::optional<std::string>()>& find_newer) {
    try {
        if (auto latest = find_newer()) return Json{{"latest", *latest}, {"current", kVersion}}.dump();
    } catch (...) {
        base::log::warn(kTarget, "最新版チェック失敗 e={}", base::describe_current_exception());
    }
    return "null";
}

void register_app_commands(Commands& t) {
    t.add("get_app_version", [] { return std::string(kVersion); });
    // The room service in use, which also serves the rooms' join pages.
    t.add("get_service_base", [] {
        std::string base = signal::signal_base();
        while (!base.empty() && base.back() == '/') base.pop_back();
        return base;
    });
    // The request can wait up to its six-second timeout, so it runs on its own thread. The worker
    // captures only the reply, not the app state, and so can be detached. If no thread starts,
    // null is answered right here, so the page is not left waiting.
    t.add_async("check_update", false, [](AppState&, const Json&, Reply reply) {
        // Any failure on the way means no update; the page is never refused.
        auto check = [reply] {
            reply(update_check_answer([]() -> std::optional<std::string> {
                auto r = signal::http_request(signal::service_url(signal::signal_base(), "/version"), std::nullopt, "",
                                              std::chrono::seconds(6));
                if (!r) return std::nullopt;
                return newer_version(r->body);
            }));
        };
        auto worker = base::spawn_thread("check-update", check);
        if (worker) worker->detach();
        else reply(std::string("null"));
    });
    // Uses the built-in base, unlike the update check, which asks the service in use.
    t.add("open_booth", [] { return open_in_browser(signal::service_url(signal::kBuiltinSignalBase, "/booth?src=update")); });
    t.add("open_discord", [] { return open_in_browser(signal::service_url(signal::kBuiltinSignalBase, "/discord")); });
    t.add("send_beta_log", [](AppState& app) { return send_beta_log(app.shared->diag.session_log); });
    t.add("decline_log_upload", [] { decline_log_uploads(); });
    t.add("get_entry_config", [] { return JsonText{entry_config_json(get_entry_config())}; });
    // The exchange reads and clears the request in one step, so a later call gets false until it
    // is raised again.
    t.add("take_trim_manual_request",
          [](AppState& app) { return app.shared->capture.trim_manual_request.exchange(false); });
    t.add("take_game_trim_manual_request",
          [](AppState& app) { return app.shared->capture.game_trim_manual_request.exchange(false); });
    t.add("take_session_notice", [](AppState& app) { return take(app.shared->session.session_notice); });
    t.add("take_toast_notice", [](AppState& app) { return take(app.shared->toast); });
}

}  // namespace mirun::app::commands
