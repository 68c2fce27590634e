// Commands of the appearance settings.
#include "app/commands/commands.hpp"
#include "app/layers/color.hpp"
#include "app/layout/announce.hpp"
#include "app/net/media/vad.hpp"
#include "app/state/appearance.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace mirun::app::commands {

namespace {

// The page sends the whole style at once; a bad number must not reach the name-card renderer.
float at_least(float v, float lo) { return v >= lo ? v : lo; }

}  // namespace

// The setters come in two kinds. Those for lasting values write their cell and then save, so that
// the file is written from the new value and the save's outcome becomes the answer. The preview
// grid and the name-card style change only the running program.
void register_settings_commands(Commands& t) {
    t.add("set_namecard_style",
          {"timing", "fontSize", "offsetY", "outerStroke", "innerStroke", "bold", "titleBold", "showTitle", "nameColor",
           "outerColor", "innerColor", "nameBg", "nameBgColor", "nameBgAlpha", "nameBgRadius", "nameBgPill",
           "nameBgWidthPct", "fontFamily"},
          [](AppState& app, std::string timing, float font_size, float offset_y, float outer_stroke, float inner_stroke,
             bool bold, bool title_bold, bool show_title, std::string name_color, std::string outer_color,
             std::string inner_color, bool name_bg, std::string name_bg_color, float name_bg_alpha, float name_bg_radius,
             bool name_bg_pill, float name_bg_width_pct, std::string font_family) {
              // The style is assembled in a local value and stored with one assignment, so a
              // reader of the cell never meets a mix of old and new fields.
              NamecardSettings s;
              s.timing = std::move(timing);
              // A size of 0.5 becomes 1. NaN also ends at the lower bound, because its comparison
              // with the bound is false.
              s.font_size = at_least(font_size, 1);
              // The offset may be negative, so it gets no lower bound here.
              s.offset_y = offset_y;
              s.outer_stroke = at_least(outer_stroke, 0);
              s.inner_stroke = at_least(inner_stroke, 0);
              s.bold = bold;
              s.title_bold = title_bold;
              s.show_title = show_title;
              // Text that is no hex colour does not fail the command: "red" is stored as black.
              s.name_color = rgb_bytes(parse_hex_color(name_color));
              s.outer_color = rgb_bytes(parse_hex_color(outer_color));
              s.inner_color = rgb_bytes(parse_hex_color(inner_color));
              s.name_bg = name_bg;
              s.name_bg_color = rgb_bytes(parse_hex_color(name_bg_color));
              // Limited at both ends: 1.5 becomes 1 and -0.2 becomes 0. The comparison comes first
              // because NaN fails it and gives 0, whereas std::min alone would return the NaN.
              s.name_bg_alpha = name_bg_alpha >= 0 ? std::min(name_bg_alpha, 1.f) : 0.f;
              s.name_bg_radius = at_least(name_bg_radius, 0);
              s.name_bg_pill = name_bg_pill;
              s.name_bg_width_pct = at_least(name_bg_width_pct, 0);
              s.font_family = std::move(font_family);
              // Works on the finished style, so it has to follow the last field assignment.
              clamp_namecard_ranges(s);
              // Not kept in appearance.json: the page holds the style and sends it whole again.
              *app.shared->layout.namecard.lock() = std::move(s);
              // Receives the shared state and not the style, so the new style must be in its cell
              // by now. The lock of that assignment has already ended.
              layout::share_namecard_style(*app.shared);
          });
    // The saving setters answer a failed save with its text: the value holds for this run only.
    t.add("set_canvas_bg", {"color"}, [](AppState& app, std::optional<std::string> color) {
        // Starts out as no background. Null and any text without a leading '#' leave it so, which
        // means that "00ff00" removes the background and is not reported as an error.
        std::optional<Rgb> bg;
        if (color && color->starts_with('#')) bg = unpack_rgb(parse_hex_color(*color));
        app.shared->compose.canvas_bg.set(bg);
        return save_appearance(*app.shared);
    });
    t.add("set_preview_grid", {"on"}, [](AppState& app, bool on) { app.shared->compose.preview_keep_alpha.store(on); });
    t.add("set_vad_threshold", {"v"}, [](AppState& app, float v) {
        // The threshold is stored before the voice detection is started again, since start_vad
        // gets the shared state and not the number.
        app.shared->session.vad_threshold.set(clamp_vad_threshold(v));
        net::start_vad(app.shared);
        return save_appearance(*app.shared);
    });
    t.add("set_output_fps", {"fps"}, [](AppState& app, uint32_t fps) {
        // 0 becomes 15 and 120 becomes 60. The type is spelled out because the plain bounds are
        // int and would not deduce together with a uint32_t.
        app.shared->compose.output_fps.set(std::clamp<uint32_t>(fps, 15, 60));
        return save_appearance(*app.shared);
    });
    t.add("set_publish_fps", {"fps"}, [](AppState& app, uint32_t fps) {
        // The lower end is 1 here, not 15 as for the output rate.
        app.shared->session.publish_fps.set(std::clamp<uint32_t>(fps, 1, 60));
        return save_appearance(*app.shared);
    });
    t.add("set_publish_bitrate", {"kbps"}, [](AppState& app, uint32_t kbps) {
        app.shared->session.publish_bitrate_kbps.set(clamp_publish_bitrate(kbps));
        return save_appearance(*app.shared);
    });
    // Start-up replaces a size the compositor cannot use by the default, so storing one would only
    // show the page a size that never takes effect.
    t.add("set_canvas_resolution", {"w", "h"},
          [](AppState& app, uint32_t w, uint32_t h) -> std::expected<void, std::string> {
              // A size out of range is refused and not clamped, unlike the rates above, and the
              // earlier choice stays stored. Only the selected size is written, which is separate
              // from the size in force.
              CanvasSize size{w, h};
              if (!canvas_size_supported(size))
                  return std::unexpected(fmt::format("キャンバスサイズ {}x{} は使えません（{}x{} から {}x{} まで）", w, h,
                                                     kMinCanvasSize.width, kMinCanvasSize.height,
                                                     kMaxCanvasSize.width, kMaxCanvasSize.height));
              app.shared->compose.canvas_selected.set(size);
              return save_appearance(*app.shared);
          });
}

}  // namespace mirun::app::commands
