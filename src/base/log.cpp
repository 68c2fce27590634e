/*
 * Filters log lines by target and level, prints them to stderr through one spdlog logger and
 * passes them on to observers. set_filter builds a complete filter aside, then puts it in place
 * under a lock that enabled() shares. write() does not look at the filter: the header's templates
 * ask enabled() first, so a direct call to write() always reaches the logger and the observers. A
 * Capture is itself an observer, copying lines into its own buffer until it is destroyed.
 */
#include "base/log.hpp"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace mirun::base::log {
namespace {

struct Filter {
    Level fallback = Level::info;
    std::vector<std::pair<std::string, Level>> directives;  // longest target first
};

std::shared_mutex filter_mutex;
Filter current_filter;
std::mutex observer_mutex;
std::map<int, Observer> observers;
int next_observer = 1;

std::optional<Level> parse_level(std::string_view s) {
    std::string lower(s);
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "off") return Level::off;
    if (lower == "error") return Level::error;
    if (lower == "warn" || lower == "warning") return Level::warn;
    if (lower == "info") return Level::info;
    if (lower == "debug") return Level::debug;
    if (lower == "trace") return Level::trace;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// With prefix "app::net", the targets "app::net" and "app::net::session" match, but "app::network"
// does not, since what follows the prefix must be "::".
bool target_matches(std::string_view target, std::string_view prefix) {
    if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
    return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

spdlog::logger& logger() {
    static std::shared_ptr<spdlog::logger> l = [] {
        auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
        auto lg = std::make_shared<spdlog::logger>("mirun", sink);
        lg->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc);
        // enabled() has already decided by now; at spdlog's default level, info, debug lines would
        // be dropped here.
        lg->set_level(spdlog::level::trace);
        return lg;
    }();
    return *l;
}

spdlog::level::level_enum to_spd(Level l) {
    switch (l) {
    case Level::error: return spdlog::level::err;
    case Level::warn: return spdlog::level::warn;
    case Level::info: return spdlog::level::info;
    case Level::debug: return spdlog::level::debug;
    case Level::trace: return spdlog::level::trace;
    default: return spdlog::level::off;
    }
}

}  // namespace

bool set_filter(std::string_view text) {
    Filter f;
    bool any = false;
    size_t pos = 0;
    // After the last part `pos` becomes size + 1, which ends the loop; a trailing comma only
    // yields one more empty part, which is skipped.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view part = trim(text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        pos = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
        if (part.empty()) continue;
        size_t eq = part.find('=');
        if (eq == std::string_view::npos) {
            if (auto l = parse_level(part)) {
                f.fallback = *l;
            } else {
                // A bare target means "everything from it".
                f.directives.emplace_back(std::string(part), Level::trace);
            }
        } else {
            auto target = trim(part.substr(0, eq));
            auto level = parse_level(trim(part.substr(eq + 1)));
            // One bad directive refuses the whole text; `f` is still local, so the filter in force
            // is untouched.
            if (target.empty() || !level) return false;
            f.directives.emplace_back(std::string(target), *level);
        }
        any = true;
    }
    // Empty text, or nothing but commas and spaces, counts as unparsable.
    if (!any) return false;
    // Longest first lets enabled() stop at its first match. The sort is stable, so of two
    // directives for the same target the one written first wins.
    std::stable_sort(f.directives.begin(), f.directives.end(),
                     [](auto& a, auto& b) { return a.first.size() > b.first.size(); });
    std::unique_lock lock(filter_mutex);
    current_filter = std::move(f);
    return true;
}

void init_from_env() {
    const char* v = std::getenv("MIRUN_LOG");
    if (!v || !set_filter(v)) set_filter("info");
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(filter_mutex);
    for (auto& [prefix, l] : current_filter.directives) {
        // Severer levels have smaller numbers: under warn (2), error (1) passes and info (3) does
        // not.
        if (target_matches(target, prefix)) return level <= l;
    }
    return level <= current_filter.fallback;
}

void write(Level level, std::string_view target, std::string_view message) {
    logger().log(to_spd(level), "{}: {}", target, message);
    // Held while the observers run, and not recursive: an observer must not log through write(),
    // nor add or remove observers.
    std::lock_guard lock(observer_mutex);
    for (auto& [id, o] : observers) o(level, target, message);
}

int add_observer(Observer observer) {
    std::lock_guard lock(observer_mutex);
    int id = next_observer++;
    observers.emplace(id, std::move(observer));
    return id;
}

// Waits for a write() that is calling observers, so once this returns the removed one is neither
// running nor called again.
void remove_observer(int id) {
    std::lock_guard lock(observer_mutex);
    observers.erase(id);
}

struct Capture::Impl {
    mutable std::mutex mutex;
    std::vector<Line> lines;
};

Capture::Capture() : impl_(std::make_unique<Impl>()) {
    // The raw pointer stays valid because the Impl is on the heap and the destructor removes the
    // observer before impl_ is freed.
    id_ = add_observer([impl = impl_.get()](Level l, std::string_view t, std::string_view m) {
        std::lock_guard lock(impl->mutex);
        impl->lines.push_back({l, std::string(t), std::string(m)});
    });
}

Capture::~Capture() { remove_observer(id_); }

std::vector<Capture::Line> Capture::lines() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->lines;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

size_t Capture::count(std::string_view text) const {
    // Counts matching lines, not occurrences: a message holding the text twice adds one.
    std::lock_guard lock(impl_->mutex);
    size_t n = 0;
    for (auto& l : impl_->lines)
        if (l.message.find(text) != std::string::npos) ++n;
    return n;
}

}  // namespace mirun::base::log
