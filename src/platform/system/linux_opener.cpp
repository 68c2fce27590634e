/*
 * Opens a folder or web address by starting xdg-open as a separate process. Both public open calls
 * prepare or check their input and then meet in open_target, which prefers the function given to
 * set_opener and otherwise starts the program found on PATH. The override is shared between
 * threads, so it is read and replaced under opener_mu.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system/opener.hpp"

extern char** environ;

namespace mirun::platform::system {
namespace {

std::mutex opener_mu;
Opener opener_override;

// The search runs once, at the first call, and its result is kept even when nothing was found, so
// a later change of PATH has no effect.
const std::optional<std::filesystem::path>& system_opener() {
    static const std::optional<std::filesystem::path> found = [] {
        const char* path = std::getenv("PATH");
        // A missing PATH falls back to the usual system folders rather than to the working folder.
        return find_program("xdg-open", path && *path ? path : "/usr/local/bin:/usr/bin:/bin");
    }();
    return found;
}

std::expected<void, std::string> open_target(const std::string& target) {
    Opener o;
    {
        // The function is copied under the lock and called after its release, so an opener may
        // itself call set_opener without a deadlock.
        std::lock_guard lock(opener_mu);
        o = opener_override;
    }
    if (o) return o(target);
    const auto& program = system_opener();
    if (!program) return std::unexpected(std::string("xdg-open not found"));
    return spawn_detached(*program, target);
}

}  // namespace

std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    while (true) {
        // For "bin:/usr/bin" the colon is at 3: "bin" is skipped as relative, four characters are
        // dropped, and "/usr/bin" is tried next. With no colon left, substr takes the whole rest,
        // which makes it the last entry.
        const size_t colon = search_path.find(':');
        const std::string_view dir = search_path.substr(0, colon);
        if (dir.starts_with('/')) {
            std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            if (std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        if (colon == std::string_view::npos) return std::nullopt;
        search_path.remove_prefix(colon + 1);
    }
}

std::expected<void, std::string> spawn_detached(const std::filesystem::path& program, const std::string& arg) {
    std::string prog = program.string();
    std::string a = arg;
    char* argv[] = {prog.data(), a.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself, so errno is not consulted. Success means that
    // the process started; its exit status is dropped later.
    const int rc = posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // Reaped in the background so no zombie stays; the caller does not wait.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target) {
    std::error_code ec;
    // An absolute path can never be read as one of the opener's options.
    auto absolute = std::filesystem::absolute(target, ec);
    return open_target((ec ? target : absolute).string());
}

std::expected<void, std::string> open_url(const std::string& url) {
    if (!url.starts_with("http://") && !url.starts_with("https://"))
        return std::unexpected(std::string("not a web address"));
    return open_target(url);
}

void set_opener(Opener opener) {
    std::lock_guard lock(opener_mu);
    opener_override = std::move(opener);
}

}  // namespace mirun::platform::system
