#pragma once
// One process-wide logger. Every line carries its target (a module path such as
// "mirun_app::net::session"); the filter is a list of "target=level" directives or a bare level,
// matched by the longest target prefix on "::" boundaries.
#include <fmt/format.h>

#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <string_view>

namespace mirun::base::log {

enum class Level { off = 0, error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// Installs the filter from directives such as "info" or "info,mirun_app::compositor=debug".
// Returns false (and leaves the filter unchanged) when the text does not parse.
bool set_filter(std::string_view directives);
// Reads MIRUN_LOG; when unset or unparsable the single directive "info" applies.
void init_from_env();
bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message);

// Every written line (after filtering) is also handed to each observer; tests capture lines this way.
using Observer = std::function<void(Level, std::string_view target, std::string_view message)>;
int add_observer(Observer observer);
void remove_observer(int id);

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(Level::error, target)) write(Level::error, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(Level::warn, target)) write(Level::warn, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(Level::info, target)) write(Level::info, target, fmt::format(f, std::forward<A>(args)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... args) {
    if (enabled(Level::debug, target)) write(Level::debug, target, fmt::format(f, std::forward<A>(args)...));
}

// Collects the lines logged while it lives (all levels that pass the filter).
class Capture {
public:
    Capture();
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;
    struct Line {
        Level level;
        std::string target;
        std::string message;
    };
    std::vector<Line> lines() const;
    bool contains(std::string_view text) const;
    size_t count(std::string_view text) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int id_ = -1;
};

}  // namespace mirun::base::log
