#pragma once
// The user's folders as the desktop names them.
#include <filesystem>
#include <optional>

namespace mirun::platform::system {

// The XDG "PICTURES" folder: XDG_PICTURES_DIR in user-dirs.dirs under $XDG_CONFIG_HOME (default
// ~/.config) when it names an absolute folder, else ~/Pictures; nothing without a home folder.
std::optional<std::filesystem::path> pictures_dir();

}  // namespace mirun::platform::system
