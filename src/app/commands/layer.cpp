// Commands on single layers.
#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/compose/image_layers.hpp"
#include "app/layers/layer.hpp"
#include "app/layers/layer_setters.hpp"
#include "app/state/state.hpp"

#include <algorithm>

namespace mirun::app::commands {

void set_source_trim_top(SharedState& state, std::string_view layer_name, uint32_t top_px) {
    auto layers = state.layers.lock();
    auto it = std::find_if(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == layer_name; });
    if (it == layers->end() || it->src_h == 0) return;
    float top = std::min(0.45f, static_cast<float>(top_px) / static_cast<float>(it->src_h));
    it->trim[0] = top;
    it->base_trim_top = top;
}

void register_layer_commands(Commands& t) {
    t.add("hit_test", {"x", "y"}, [](AppState& app, float x, float y) -> std::optional<uint32_t> {
        auto hit = hit_test(app.shared->hit_mask, x, y);
        if (!hit) return std::nullopt;
        return *hit;
    });
    t.add("remove_image_layer", {"idx"}, [](AppState& app, uint64_t idx) -> std::expected<void, std::string> {
        return remove_image_layer(*app.shared, idx);
    });
    // Called by no page; kept for scripted use, so it skips the edit check and the broadcast.
    t.add("set_layer_alpha", {"idx", "on"},
          [](AppState& app, uint64_t idx, bool on) { update_layer_field(app.shared->layers, idx, layer_change::Alpha{on}); });
    t.add("set_selected_source_trim_top", {"topPx"}, [](AppState& app, uint32_t top_px) {
        set_source_trim_top(*app.shared, kSelectedSourceLayer, top_px);
    });
    t.add("set_game_source_trim_top", {"topPx"},
          [](AppState& app, uint32_t top_px) { set_source_trim_top(*app.shared, kGameScreenLayer, top_px); });
}

}  // namespace mirun::app::commands
