#pragma once
// The OBS plug-in that receives "Mirun Out": whether OBS and the plug-in are present, the user's
// answer to the offer to install it, and the install itself, a plain copy with the user's rights.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace mirun::capture {

inline constexpr const char* kSpoutPluginName = "mirun-spout-source";
// Where the user can fetch the plug-in by hand.
inline constexpr const char* kSpoutPluginDownloadPage = "https://mirun.example/obs-plugin";

struct SpoutPluginPaths {
    std::optional<std::filesystem::path> obs_folder;   // nothing: the user's config folder is unknown
    std::optional<std::filesystem::path> source;       // the plug-in folder shipped beside the program
    std::optional<std::filesystem::path> prompt_file;  // nothing: no data folder
    std::filesystem::path destination() const { return *obs_folder / "plugins" / kSpoutPluginName; }
};
// OBS's configuration folder, where it looks for user plug-ins: $XDG_CONFIG_HOME/obs-studio
// (default ~/.config/obs-studio); nothing when neither variable is set.
std::optional<std::filesystem::path> obs_config_folder();
// OBS's folder in the user's config folder, the plug-in beside the executable, the data folder's file.
SpoutPluginPaths spout_plugin_paths(std::optional<std::filesystem::path> data_dir);

struct SpoutPromptStatus {
    bool obs_detected = false;
    bool already_installed = false;
    bool should_prompt = false;
};

SpoutPromptStatus get_spout_status(const SpoutPluginPaths& paths);
void dismiss_spout_prompt(const SpoutPluginPaths& paths);
// The message for the user, or the error text with the manual way.
std::expected<std::string, std::string> install_spout_plugin(const SpoutPluginPaths& paths);
// Copies `from` into `to` (folders made as needed, files replaced); the first error stops it.
std::expected<void, std::string> copy_folder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace mirun::capture
