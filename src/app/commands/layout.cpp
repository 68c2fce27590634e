// Commands that arrange many layers at once: templates, the reset, the global shape and border
// and the template appearance. In mode B they belong to the personal arrangement, otherwise to the
// shared layout, which tells the room.
#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/layout/templates.hpp"
#include "app/state/state.hpp"

namespace mirun::app::commands {

void register_layout_commands(Commands& t) {
    // The personal arrangement's own engine takes the mode-B branches here once it exists.
    t.add("apply_template", {"name"}, [](AppState& app, std::string name) {
        if (!may_arrange(*app.shared) || app.shared->mode_b.load()) return;
        layout::apply_template_a(*app.shared, name);
    });
    t.add("reset_layout", [](AppState& app) {
        if (may_arrange(*app.shared)) layout::reset_layout_a(*app.shared);
    });
    t.add("set_global_shape", {"shape"}, [](AppState& app, std::string shape) {
        if (!may_arrange(*app.shared) || app.shared->mode_b.load()) return;
        layout::set_global_shape_a(*app.shared, mask_shape_or_none(shape));
    });
    t.add("set_global_border", {"width"}, [](AppState& app, float width) {
        if (!may_arrange(*app.shared) || app.shared->mode_b.load()) return;
        layout::set_global_border_a(*app.shared, width);
    });
    t.add("set_appearance", {"circleSize", "circleGap", "shape"},
          [](AppState& app, float size, float gap, std::string shape) {
              if (!may_arrange(*app.shared) || app.shared->mode_b.load()) return;
              layout::set_appearance_a(*app.shared, size, gap, mask_shape_or_none(shape));
          });
}

}  // namespace mirun::app::commands
