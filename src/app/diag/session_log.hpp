#pragma once
// The session log: the latest room session's timeline and figures, kept in a shared-state cell.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mirun::app {

inline constexpr size_t kTimelineCap = 2000;

struct SessionLog {
    std::string room;
    std::string name;
    std::vector<std::pair<float, std::string>> timeline;
    std::optional<std::chrono::steady_clock::time_point> start;
    uint64_t peers = 0;
    uint64_t max_participants = 1;
};

// Callers hold the session_log lock around these.
void start_session_log(SessionLog& log, std::string room, std::string name);
void push_timeline(SessionLog& log, std::string text);
// The text an upload carries: the header, the environment lines, then the timeline.
std::optional<std::string> render_session_log(const SessionLog& log);
// Room events keep the participant figures with these.
void set_session_peers(SessionLog& log, uint64_t peers);
void add_session_peer(SessionLog& log);
void remove_session_peer(SessionLog& log);

// Every join: clears both anomaly flags and every environment line but "GPU".
void reset_session_log();

}  // namespace mirun::app
