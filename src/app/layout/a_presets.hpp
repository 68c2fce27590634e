#pragma once
// Shared-layout presets (a_presets.json): the look of the shared arrangement kept under a name.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/layout/preset_guides.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

struct APreset {
    std::string name;
    ModeBSettings settings;
    std::optional<NamecardSettings> namecard;
    std::optional<bool> bg_on;
    std::optional<float> border_radius;
    std::optional<PresetGuide> guide;
};

std::optional<std::filesystem::path> a_presets_path();
// The file as text (an array, two-space indent) and back. A repeated key, a "name" that is no
// text or settings that are no valid settings make the whole text unreadable.
std::string a_presets_text(const std::vector<APreset>& presets);
std::expected<std::vector<APreset>, std::string> parse_a_presets(std::string_view text);

std::vector<APreset> load_a_presets();
// An unreadable file is kept beside the new one as a_presets.json.bak.
std::expected<void, std::string> save_a_presets(const std::vector<APreset>& presets);

APreset build_a_preset(SharedState& state, const std::string& name);
// A failed save of the list or of its guide picture is logged and returned.
std::expected<void, std::string> store_a_preset(SharedState& state, const std::string& name,
                                                const std::optional<std::string>& image);
// False when there is no such preset; an error when it was applied but could not be saved.
std::expected<bool, std::string> apply_a_preset_by_name(SharedState& state, const std::string& name);
std::expected<void, std::string> apply_a_preset_entry(SharedState& state, const APreset& preset);
std::expected<void, std::string> delete_a_preset(const std::string& name);

}  // namespace mirun::app::layout
