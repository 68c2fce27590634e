#pragma once
// Arranging every synchronised layer at once: the shared templates and reset, the global shape,
// border and template appearance. Each works on the own canvas, records the result as the
// shared layout and tells the room: one "layout" message, then one style op per arranged layer.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

struct Slot {
    NormRect rect;
    MaskShape mask = MaskShape::none;
};

// The slots of a template for n layers on a W x H canvas; none for a name that is no template.
// Share templates give at most four slots, the others one per layer.
std::optional<std::vector<Slot>> template_slots(std::string_view name, size_t n, const ModeBSettings& settings,
                                                float W, float H);
// Each layer at its native size (fitted into the canvas), the front-most at the right edge and
// each next one 0.18 further left, all centred vertically.
std::vector<NormRect> reset_rects(const std::vector<std::pair<float, float>>& native_sizes, float W, float H);

// Each answers a save of the shared arrangement's settings that failed; they still hold for this run.
std::expected<void, std::string> apply_template_a(SharedState& state, const std::string& name);
std::expected<void, std::string> reset_layout_a(SharedState& state);

std::expected<void, std::string> set_global_shape_a(SharedState& state, MaskShape shape);
std::expected<void, std::string> set_global_border_a(SharedState& state, float width);
std::expected<void, std::string> set_appearance_a(SharedState& state, float circle_size, float circle_gap, MaskShape shape);

}  // namespace mirun::app::layout
