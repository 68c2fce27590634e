// Commands of the shared and the personal presets.
#include <fmt/format.h>

#include "app/arrangement/b_presets.hpp"
#include "app/commands/commands.hpp"
#include "app/config/config.hpp"
#include "app/layout/a_presets.hpp"
#include "app/layout/authority.hpp"
#include "app/state/state.hpp"
#include "base/env.hpp"

namespace mirun::app::commands {

namespace {

using Result = std::expected<void, std::string>;

// Used by the two save commands. It returns the trimmed name, so a name of nothing but spaces is
// an error and " Row " is stored as "Row". Apply, delete and the guide lookup take the name as
// sent.
std::expected<std::string, std::string> preset_name(const std::string& name) {
    std::string trimmed = base::env::trim_unicode_space(name);
    if (trimmed.empty()) return std::unexpected(std::string("プリセット名を入力してください"));
    return trimmed;
}

std::string not_found(const std::string& name) { return fmt::format("プリセット「{}」が見つかりません", name); }

}  // namespace

// The handlers check the input and turn results into messages for the page, while the layout and
// arrangement functions do the work on presets and files.
void register_preset_commands(Commands& t) {
    t.add("save_a_preset", {"name", "image"},
          [](AppState& app, std::string name, std::optional<std::string> image) -> Result {
              auto n = preset_name(name);
              if (!n) return std::unexpected(n.error());
              return layout::store_a_preset(*app.shared, *n, image);
          });
    t.add("apply_a_preset", {"name"}, [](AppState& app, std::string name) -> Result {
        // Checked before the lookup, so in mode B, or when this participant may not arrange, the
        // answer is the same whether or not the preset exists.
        if (app.shared->layout.mode_b.load() || !layout::can_arrange(*app.shared))
            return std::unexpected(std::string("いまはプリセットを適用できません"));
        auto applied = layout::apply_a_preset_by_name(*app.shared, name);
        // The result has two levels: an error means the apply itself failed, and a false value
        // means that no preset has this name.
        if (!applied) return std::unexpected(applied.error());
        if (!*applied) return std::unexpected(not_found(name));
        return {};
    });
    t.add("delete_a_preset", {"name"}, [](AppState&, std::string name) { return layout::delete_a_preset(name); });
    t.add("list_a_presets", [](AppState&) {
        std::vector<std::string> names;
        for (const auto& p : layout::load_a_presets()) names.push_back(p.name);
        return names;
    });
    t.add("save_b_preset", {"name", "image"},
          [](AppState& app, std::string name, std::optional<std::string> image) -> Result {
              auto n = preset_name(name);
              if (!n) return std::unexpected(n.error());
              return arrangement::store_b_preset(*app.shared, *n, image);
          });
    t.add("apply_b_preset", {"name"}, [](AppState& app, std::string name) -> Result {
        auto applied = arrangement::apply_b_preset_by_name(*app.shared, name);
        if (!applied) return std::unexpected(applied.error());
        if (!*applied) return std::unexpected(not_found(name));
        return {};
    });
    t.add("delete_b_preset", {"name"}, [](AppState&, std::string name) { return arrangement::delete_b_preset(name); });
    t.add("list_b_presets", [](AppState&) { return arrangement::list_b_presets(); });
    t.add("clear_layout_guide", [](AppState& app) { app.shared->compose.layout_guide.lock()->reset(); });
    t.add("get_preset_guide", {"kind", "name"}, [](AppState& app, std::string kind, std::string name) {
        if (!config::layout_guide_enabled()) return Json(nullptr);
        // Kept apart from the found flag, because a preset can exist without a guide; such a
        // preset still goes on to the view function.
        std::optional<layout::PresetGuide> guide;
        bool found = false;
        // Generic because the two kinds have different list types. The first match wins, as it
        // does when applying, and the return leaves only this lambda.
        auto pick = [&](const auto& list) {
            for (const auto& p : list)
                if (p.name == name) {
                    // Copied, since the loaded list is a temporary that is gone once pick returns.
                    guide = p.guide;
                    found = true;
                    return;
                }
        };
        // Any other kind loads no list and falls through to null.
        if (kind == "a") pick(layout::load_a_presets());
        else if (kind == "b") pick(arrangement::load_b_presets());
        if (!found) return Json(nullptr);
        return layout::preset_guide_view(*app.shared, kind, guide, name);
    });
}

}  // namespace mirun::app::commands
