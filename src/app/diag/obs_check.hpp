#pragma once
// The OBS block of the diagnostic report: OBS's process and rights, the profile's output and
// encoder, the plug-in, the sources that take this program's picture, and the virtual camera.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/system.hpp"

namespace mirun::app {

enum class VcamSetting { off, on, unknown };

std::string format_fps(double rate);
// The running OBS process and its rights: "管理者" when it runs as the superuser, "一般権限"
// otherwise, "不明（…）" when that cannot be read; nothing when OBS does not run.
std::optional<std::pair<uint32_t, std::string>> obs_elevation_text(const platform::system::SystemInfo& sys);
// OBS's configuration folder: $XDG_CONFIG_HOME/obs-studio (default ~/.config).
std::optional<std::filesystem::path> obs_folder();
// `dev_dir` is where the virtual camera's devices are looked for.
std::vector<std::string> obs_environment_check(const platform::system::SystemInfo& sys,
                                               const std::optional<std::filesystem::path>& folder, VcamSetting vcam,
                                               const std::filesystem::path& dev_dir = "/dev");
std::vector<std::string> obs_environment_check(VcamSetting vcam);

}  // namespace mirun::app
