#pragma once
// Preset guides: where each participant's layer stood when a preset was stored, so that applying
// it later (other room, other layers, people missing) puts each person back in their place. The
// preview picture of a preset lies apart, in preset_guides.json, under "a:" or "b:" + its name.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/store/json_util.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

struct GuideSlot {
    NormRect rect{0, 0, 0, 0};
    std::string owner;  // wire id of the participant the layer showed; empty for nobody's layer
    std::string owner_name;
    bool operator==(const GuideSlot&) const = default;
};

struct PresetGuide {
    std::vector<GuideSlot> slots;
    bool operator==(const PresetGuide&) const = default;
};

// The record is the stored, key-ordered JSON, app::Json, whatever was included first: style_props.hpp
// names the wire's unordered JSON Json in this namespace.
app::Json guide_json(const PresetGuide& guide);
// Missing keys take their defaults, unknown keys are skipped; a wrong type or a partial rect fails.
std::expected<PresetGuide, std::string> read_guide(const app::Json& j);

// One slot per participant's layer, in layer order: no game screen, pictures or room items.
PresetGuide guide_layer_snapshot(SharedState& state);

enum class GuideMatch { id, name, none };
struct SlotMatch {
    GuideMatch by = GuideMatch::none;
    std::string layer;  // empty when nothing matched
    bool locked = false;
};
// Each slot gets at most one layer and each layer at most one slot: first by owner, then by a
// display name that exactly one candidate shows.
std::vector<SlotMatch> match_guide(SharedState& state, const PresetGuide& guide);
// The places that applying the guide gives the matched layers that are not locked, in slot order.
std::vector<std::pair<std::string, NormRect>> apply_layout_guide(SharedState& state, const PresetGuide& guide);
// Moves the first unlocked layer of each name onto its place; what each moved layer now looks like.
std::vector<std::pair<std::string, LayerVisual>> move_onto_guide(SharedState& state,
                                                                 const std::vector<std::pair<std::string, NormRect>>& places);

std::optional<std::filesystem::path> preset_guides_path();
// Stores a JPEG data URL of 24 to 400000 bytes under the key; anything else removes the key.
// A failure to save is logged and returned.
std::expected<void, std::string> save_preset_guide(const std::string& key, const std::optional<std::string>& image);
std::optional<std::string> load_preset_guide_image(const std::string& key);
void log_layout_guide_saved(std::string_view kind, std::string_view name, const std::optional<PresetGuide>& guide,
                            const std::optional<std::string>& image);
// The view the page draws: null when guides are off or there is no guide.
app::Json preset_guide_view(SharedState& state, std::string_view kind, const std::optional<PresetGuide>& guide,
                            const std::string& name);

}  // namespace mirun::app::layout
