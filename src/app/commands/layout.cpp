// Commands that arrange many layers at once: templates, the reset, the global shape and border,
// the template appearance, and the switch into the personal arrangement with its companions. In
// mode B they belong to the personal arrangement, otherwise to the shared layout, which tells the
// room.
#include "app/arrangement/mode_b.hpp"
#include "app/arrangement/b_templates.hpp"
#include "app/commands/commands.hpp"
#include "app/commands/layer.hpp"
#include "app/config/config.hpp"
#include "app/layout/templates.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::commands {

namespace {
constexpr std::string_view kTarget = "mirun_app::commands::layout";
using Result = std::expected<void, std::string>;
}

void register_layout_commands(Commands& t) {
    // A save that fails is the answer; what the command arranged still holds for this run.
    t.add("apply_template", {"name"}, [](AppState& app, std::string name) -> Result {
        auto& st = *app.shared;
        if (!may_arrange(st)) return {};
        if (st.layout.mode_b.load()) return arrangement::retemplate_b(st, name, true);
        return layout::apply_template_a(st, name);
    });
    t.add("reset_layout", [](AppState& app) -> Result {
        if (!may_arrange(*app.shared)) return {};
        return layout::reset_layout_a(*app.shared);
    });
    t.add("set_global_shape", {"shape"}, [](AppState& app, std::string shape) -> Result {
        auto& st = *app.shared;
        if (!may_arrange(st)) return {};
        if (st.layout.mode_b.load()) return arrangement::set_b_global_shape(st, mask_shape_or_none(shape));
        return layout::set_global_shape_a(st, mask_shape_or_none(shape));
    });
    t.add("set_global_border", {"width"}, [](AppState& app, float width) -> Result {
        auto& st = *app.shared;
        if (!may_arrange(st)) return {};
        if (st.layout.mode_b.load()) return arrangement::set_b_global_border(st, width);
        return layout::set_global_border_a(st, width);
    });
    t.add("set_appearance", {"circleSize", "circleGap", "shape"},
          [](AppState& app, float size, float gap, std::string shape) -> Result {
              auto& st = *app.shared;
              if (!may_arrange(st)) return {};
              if (st.layout.mode_b.load()) return arrangement::set_b_appearance(st, size, gap, mask_shape_or_none(shape));
              return layout::set_appearance_a(st, size, gap, mask_shape_or_none(shape));
          });
    t.add("set_mode", {"modeB"}, [](AppState& app, bool mode_b) -> Result {
        auto& st = *app.shared;
        Result switched = arrangement::switch_mode_b(st, mode_b);
        // While the screen is shared the own picture must be visible in B to check the share.
        if (!mode_b || !config::gameshare_ab_enabled() || !st.capture.share_on.load()) return switched;
        if (st.layout.app_b.lock()->show_self) return switched;
        {
            auto saved = st.layout.saved_show_self.lock();
            if (!saved->has_value()) *saved = false;
        }
        Result shown = arrangement::set_show_self(st, true);
        base::log::info(kTarget, "共有中に B へ切替: 自分を表示を一時 ON（確認用）");
        return switched ? shown : switched;
    });
    t.add("set_show_self", {"visible"},
          [](AppState& app, bool visible) { return arrangement::set_show_self(*app.shared, visible); });
    t.add("add_b_break", [](AppState& app) { return arrangement::add_b_break(*app.shared); });
    t.add("copy_a_main_to_b", [](AppState& app) { return arrangement::copy_a_main_to_b(*app.shared); });
}

}  // namespace mirun::app::commands
