/*
 * Finds the pictures folder by reading the user's XDG settings file line by line and falls back to
 * a fixed name under the home folder. The folder is not checked for existence or created.
 */
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/system/folders.hpp"

namespace mirun::platform::system {
namespace {

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    // An empty variable counts as unset, so an empty XDG_CONFIG_HOME still leads to ~/.config.
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// XDG_PICTURES_DIR="$HOME/Pictures": only "$HOME/" or an absolute path is accepted; user-dirs.dirs
// allows nothing else.
std::optional<std::filesystem::path> from_user_dirs(const std::filesystem::path& file, const std::string& home) {
    std::ifstream in(file);
    std::string line;
    const std::string key = "XDG_PICTURES_DIR=\"";
    while (std::getline(in, line)) {
        // The size test rejects a line whose only quote is the opening one.
        if (!line.starts_with(key) || line.size() < key.size() + 1 || line.back() != '"') continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.find('"') != std::string::npos) continue;
        if (value == "$HOME" || value == "$HOME/") continue;  // the home folder itself means "not set"
        // Dropping all six characters of "$HOME/" matters: a value left with its leading slash
        // would replace home when joined.
        if (value.starts_with("$HOME/")) return std::filesystem::path(home) / value.substr(6);
        if (value.starts_with('/')) return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> pictures_dir() {
    const auto home = env_text("HOME");
    if (!home) return std::nullopt;
    const std::filesystem::path config = env_text("XDG_CONFIG_HOME").value_or(*home + "/.config");
    if (auto p = from_user_dirs(config / "user-dirs.dirs", *home)) return p;
    return std::filesystem::path(*home) / "Pictures";
}

}  // namespace mirun::platform::system
