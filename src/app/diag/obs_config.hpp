#pragma once
// Readers for the OBS configuration: its INI files and a search of a scene collection for the
// sources whose settings name a word.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirun::app {

using IniFile = std::map<std::pair<std::string, std::string>, std::string>;

IniFile parse_ini_text(std::string_view bytes);
std::optional<IniFile> parse_ini_file(const std::filesystem::path& path);
std::optional<std::string> ini_get(const IniFile& ini, std::string_view section, std::string_view key);
std::optional<std::string> ini_basic_value(const std::vector<IniFile>& files, std::string_view key);

struct SceneUse {
    std::string name;
    bool visible = false;
    bool operator==(const SceneUse&) const = default;
};
struct CaptureHit {
    std::string id, name, key, value;
    std::vector<SceneUse> scenes;
};

std::vector<CaptureHit> find_capture_sources(const nlohmann::json& root, std::string_view word);

}  // namespace mirun::app
