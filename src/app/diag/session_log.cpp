/*
 * Keeps a session's timeline and participant figures in a SessionLog and turns them into the
 * upload text. Starting a session sets the clock that later entries are stamped against, and
 * rendering joins the header, the process-wide environment lines and the timeline. The per-join
 * reset works on process-wide diagnostic state and leaves the SessionLog alone.
 */
#include "app/diag/session_log.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"
#include "app/diag/stats.hpp"

namespace mirun::app {

namespace {

// Gives 0 when no start is set or the start lies ahead of now, so a stamp is never negative. For
// 61,500,000,000 ns it adds 61 whole seconds and 0.5.
float seconds_since(const std::optional<std::chrono::steady_clock::time_point>& start) {
    if (!start) return 0.0f;
    auto now = std::chrono::steady_clock::now();
    if (now < *start) return 0.0f;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *start).count();
    return static_cast<float>(static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9);
}

}  // namespace

void start_session_log(SessionLog& log, std::string room, std::string name) {
    // Set before the push below, so that the opening entry is stamped near 0. Entries already on
    // the timeline stay, with their old stamps.
    log.start = std::chrono::steady_clock::now();
    log.room = std::move(room);
    log.name = std::move(name);
    push_timeline(log, "セッション開始");
}

void push_timeline(SessionLog& log, std::string text) {
    log.timeline.emplace_back(seconds_since(log.start), std::move(text));
    // Beyond 2000 entries the oldest go, so a long session keeps its latest events.
    if (log.timeline.size() > kTimelineCap)
        log.timeline.erase(log.timeline.begin(), log.timeline.begin() + static_cast<ptrdiff_t>(log.timeline.size() - kTimelineCap));
}

void set_session_peers(SessionLog& log, uint64_t peers) {
    log.peers = peers;
    // The peers exclude the local user, hence the 1: three peers make four participants. The
    // maximum does not fall when peers leave.
    log.max_participants = std::max(log.max_participants, peers + 1);
}
void add_session_peer(SessionLog& log) { set_session_peers(log, log.peers + 1); }
// The count is unsigned; without the test for 0 an extra removal would wrap to a huge number of
// peers and spoil the maximum.
void remove_session_peer(SessionLog& log) { set_session_peers(log, log.peers == 0 ? 0 : log.peers - 1); }

std::optional<std::string> render_session_log(const SessionLog& log) {
    // An empty timeline means there is nothing to render; callers must handle the nullopt.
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
    // The fallback line is written only if no environment line reports sending.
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

void reset_session_log() {
    hw_anomaly().store(false);
    hw_anomaly_sent().store(false);
    keep_only_env_info("GPU");
    forget_reported_anomalies();
    diag_reset();
}

}  // namespace mirun::app
