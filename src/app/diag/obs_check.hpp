#pragma once
// The OBS block of the diagnostic report: OBS's process and rights, the profile's output and
// encoder, the plug-in, the sources that take this program's picture, and the virtual camera.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/system.hpp"

namespace mirun::app {

enum class VcamSetting { off, on, unknown };

std::string format_fps(double rate);
// OBS's configuration folder: $XDG_CONFIG_HOME/obs-studio (default ~/.config).
std::optional<std::filesystem::path> obs_folder();
std::vector<std::string> obs_environment_check(const platform::system::SystemInfo& sys,
                                               const std::optional<std::filesystem::path>& folder, VcamSetting vcam);
std::vector<std::string> obs_environment_check(VcamSetting vcam);

}  // namespace mirun::app
