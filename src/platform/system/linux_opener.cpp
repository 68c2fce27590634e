#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/system/opener.hpp"

extern char** environ;

namespace mirun::platform::system {
namespace {

std::mutex opener_mu;
Opener opener_override;

std::expected<void, std::string> spawn_xdg_open(const std::filesystem::path& target) {
    std::string program = "xdg-open";
    std::string arg = target.string();
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    // Reaped in the background so no zombie stays; the caller does not wait.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
    return {};
}

}  // namespace

std::expected<void, std::string> open_in_file_manager(const std::filesystem::path& target) {
    Opener o;
    {
        std::lock_guard lock(opener_mu);
        o = opener_override;
    }
    return o ? o(target) : spawn_xdg_open(target);
}

void set_opener(Opener opener) {
    std::lock_guard lock(opener_mu);
    opener_override = std::move(opener);
}

}  // namespace mirun::platform::system
