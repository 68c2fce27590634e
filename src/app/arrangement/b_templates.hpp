#pragma once
// The personal arrangement's template engine: the personal order with its "__break__" markers,
// the slot geometry of each template, and the layout pass that writes slots into the layers.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::arrangement {

inline constexpr std::string_view kBreak = "__break__";

// Keeps the entries that are a break or one of the names, in order (duplicates stay).
void prune_b_order(std::vector<std::string>& order, const std::vector<std::string>& names);
// Pruned, with the missing names appended, and without a leading break or two breaks in a row.
std::vector<std::string> normalise_b_order(std::vector<std::string> order, const std::vector<std::string>& names);

struct SlotInputs {
    float circle_size = 0.18f;
    float circle_gap = 0.03f;
    MaskShape shape = MaskShape::circle;
    float width = 1280;
    float height = 720;
};
using Slots = std::unordered_map<std::string, NormRect>;
using Groups = std::vector<std::vector<std::string>>;
// One rectangle per participant by the named template; a name the engine does not know gives none.
Slots b_template_slots(std::string_view name, const Groups& groups, const SlotInputs& in);

// Lays the layers out by the template (every participant into its slot when reset is on, else
// only those without a personal place), stores the name as B's template and takes the personal
// view. Sends nothing. A template it could not save is answered (it still holds for this run).
std::expected<void, std::string> retemplate_b(SharedState& state, const std::string& name, bool reset);

}  // namespace mirun::app::arrangement
