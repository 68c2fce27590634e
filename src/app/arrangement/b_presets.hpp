#pragma once
// Personal-arrangement presets (b_presets.json): the B settings, every layer's look and place and
// the personal order kept under a name. Never sent to anyone; the list lives only in the file.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/layers/layer.hpp"
#include "app/layout/preset_guides.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::arrangement {

struct BPreset {
    std::string name;
    ModeBSettings settings;
    std::unordered_map<std::string, LayerVisual> visual;
    std::vector<std::string> order;
    std::optional<layout::PresetGuide> guide;
};

std::string b_presets_text(const std::vector<BPreset>& presets);
std::expected<std::vector<BPreset>, std::string> parse_b_presets(std::string_view text);
std::vector<BPreset> load_b_presets();
// An unreadable file is kept beside the new one as b_presets.json.bak.
std::expected<void, std::string> save_b_presets(const std::vector<BPreset>& presets);

BPreset build_b_preset(SharedState& state, const std::string& name);
// A failed save of the list or of its guide picture is logged and returned.
std::expected<void, std::string> store_b_preset(SharedState& state, const std::string& name,
                                                const std::optional<std::string>& image);
// False when there is no such preset; an error when it was applied but could not be saved.
std::expected<bool, std::string> apply_b_preset_by_name(SharedState& state, const std::string& name);
std::expected<void, std::string> apply_b_preset_data(SharedState& state, const BPreset& preset);
std::expected<void, std::string> delete_b_preset(const std::string& name);
std::vector<std::string> list_b_presets();

}  // namespace mirun::app::arrangement
