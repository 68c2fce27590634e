/*
 * Turns a name and an optional title into one bitmap. Pango lays out each line, cairo converts the
 * layouts to outlines, and these are stroked and filled over an optional box. The work takes two
 * passes over the same outlines: the first measures them on an unbounded surface, the second
 * paints them on an image sized from those measurements. The font map, context and family list are
 * built once at creation and reused by the renders.
 */
#include "app/namecard/rasterizer.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>

#include <cairo.h>
#include <pango/pangocairo.h>

namespace mirun::app {
namespace {

// Cairo keeps a pixel as one native 32-bit word, and the finished rows are copied out byte for
// byte, so the byte order of the machine decides the channel order.
static_assert(std::endian::native == std::endian::little, "cairo ARGB32 is B, G, R, A in memory only here");

// Gives up one reference, so a pointer held this way must own the reference it was given.
struct GDeleter {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct CairoDeleter {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
    void operator()(cairo_path_t* p) const { cairo_path_destroy(p); }
};
struct FontDescDeleter {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using LayoutPtr = std::unique_ptr<PangoLayout, GDeleter>;
using PathPtr = std::unique_ptr<cairo_path_t, CairoDeleter>;

// Changes ASCII letters alone and ignores the locale. Other UTF-8 bytes pass through, so family
// names with such letters match only if those bytes are equal.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A line break ends what is drawn: a card is one line of name (and one of title).
std::string_view first_line(std::string_view text) {
    size_t cut = text.find_first_of("\r\n");
    if (cut == std::string_view::npos) {
        // U+2028 and U+2029 break lines in Pango too.
        cut = std::min(text.find("\xE2\x80\xA8"), text.find("\xE2\x80\xA9"));
    }
    return cut == std::string_view::npos ? text : text.substr(0, cut);
}

// Text made of spaces yields a path with nothing but moves, which has no outline to measure or
// paint.
bool has_geometry(const cairo_path_t* p) {
    // The header's length counts the header and its points, so adding it lands on the next
    // element.
    for (int i = 0; i < p->num_data; i += p->data[i].header.length)
        if (p->data[i].header.type != CAIRO_PATH_MOVE_TO) return true;
    return false;
}

// Converting a negative, NaN or too large double to an unsigned integer is undefined, so those
// cases are settled before the cast.
uint32_t saturate_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// One line of text on its way through the passes. The values are in pixels with y pointing down:
// top and bottom are offsets from the baseline, so top is normally negative, while base is the row
// of the baseline in the finished bitmap.
struct Line {
    std::string text;
    float size = 0;
    int weight = 400;
    LayoutPtr layout;
    float width = 0, baseline = 0, ascent = 0, descent = 0, top = 0, bottom = 0, base = 0;
    PathPtr path;
};

void set_rgb(cairo_t* cr, const std::array<uint8_t, 3>& c, double alpha = 1.0) {
    cairo_set_source_rgba(cr, c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, alpha);
}

// Draws four quarter circles clockwise from the top right; cairo adds the straight edges between
// them. The radius must not exceed half the shorter side or the arcs would overlap, and the caller
// limits it.
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
    if (r <= 0) return cairo_rectangle(cr, x, y, w, h);
    // Without a fresh sub-path, cairo would draw a line from the current point to the first arc.
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

// The context is declared after the map it came from, so it is released first.
struct NamecardRasterizer::Impl {
    std::unique_ptr<PangoFontMap, GDeleter> map;
    std::unique_ptr<PangoContext, GDeleter> context;
    std::set<std::string> families;  // lower case
};

std::expected<NamecardRasterizer, std::string> NamecardRasterizer::create() {
    auto impl = std::make_unique<Impl>();
    impl->map.reset(pango_cairo_font_map_new());
    if (!impl->map) return std::unexpected(std::string("pango_cairo_font_map_new returned no font map"));
    impl->context.reset(pango_font_map_create_context(impl->map.get()));
    if (!impl->context) return std::unexpected(std::string("pango_font_map_create_context returned no context"));
    // Unhinted outlines at fractional positions: widths and strokes as the style says.
    cairo_font_options_t* opts = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(opts, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(opts, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(impl->context.get(), opts);
    cairo_font_options_destroy(opts);
    pango_context_set_round_glyph_positions(impl->context.get(), FALSE);
    PangoFontFamily** fams = nullptr;
    int n = 0;
    pango_font_map_list_families(impl->map.get(), &fams, &n);
    for (int i = 0; i < n; ++i) impl->families.insert(lower(pango_font_family_get_name(fams[i])));
    // Frees only the array: the families in it belong to the font map.
    g_free(fams);
    // Fails once here instead of handing out a rasteriser that has no font to draw with.
    if (impl->families.empty()) return std::unexpected(std::string("fontconfig lists no font family"));
    NamecardRasterizer r;
    r.impl_ = std::move(impl);
    return r;
}

// Defaulted here because destroying the unique_ptr needs the complete Impl. A moved-from
// rasteriser holds no Impl and must not be used for rendering.
NamecardRasterizer::NamecardRasterizer(NamecardRasterizer&&) noexcept = default;
NamecardRasterizer& NamecardRasterizer::operator=(NamecardRasterizer&&) noexcept = default;
NamecardRasterizer::~NamecardRasterizer() = default;

// Metrics are filled in after the last step that can give up, so on an empty result the caller's
// struct is unchanged.
std::optional<NamecardBitmap> render_namecard(const NamecardRasterizer& rasterizer, std::string_view name,
                                              std::string_view title, const NamecardSettings& s, float layer_width,
                                              NamecardMetrics* metrics) {
    auto& impl = rasterizer.impl();
    std::vector<Line> lines;
    // Cut before the empty checks, so a text that begins with a line break counts as empty.
    title = first_line(title);
    name = first_line(name);
    // Pushed first, so the title stands above the name. At font size 40 it is 26 px, and it does
    // not go below 1 px.
    if (s.show_title && !title.empty())
        lines.push_back(Line{std::string(title), std::max(0.65f * s.font_size, 1.0f), s.title_bold ? 700 : 400});
    if (!name.empty()) lines.push_back(Line{std::string(name), s.font_size, s.bold ? 700 : 400});
    if (lines.empty()) return std::nullopt;

    const bool installed = impl.families.contains(lower(s.font_family));
    int unknown = 0;
    for (auto& l : lines) {
        std::unique_ptr<PangoFontDescription, FontDescDeleter> desc(pango_font_description_new());
        pango_font_description_set_family(desc.get(), s.font_family.c_str());
        pango_font_description_set_weight(desc.get(), static_cast<PangoWeight>(l.weight));
        pango_font_description_set_style(desc.get(), PANGO_STYLE_NORMAL);
        pango_font_description_set_stretch(desc.get(), PANGO_STRETCH_NORMAL);
        // An absolute size is in pixels, so the result does not depend on a screen resolution.
        pango_font_description_set_absolute_size(desc.get(), l.size * PANGO_SCALE);
        l.layout.reset(pango_layout_new(impl.context.get()));
        if (!l.layout) return std::nullopt;
        pango_layout_set_font_description(l.layout.get(), desc.get());
        pango_layout_set_text(l.layout.get(), l.text.data(), static_cast<int>(l.text.size()));
        PangoRectangle logical{};
        // The logical width includes the advance of spaces, so lines are centred by their layout
        // and not by their ink.
        pango_layout_get_extents(l.layout.get(), nullptr, &logical);
        l.width = static_cast<float>(logical.width) / PANGO_SCALE;
        l.baseline = static_cast<float>(pango_layout_get_baseline(l.layout.get())) / PANGO_SCALE;
        const float height = static_cast<float>(logical.height) / PANGO_SCALE;
        l.ascent = l.baseline;
        l.descent = std::max(0.0f, height - l.baseline);
        // With a family that is not installed, Pango would load a substitute, so the layout's own
        // values stay. Ascent and descent matter later only for lines without an outline.
        if (installed) {
            std::unique_ptr<PangoFont, GDeleter> font(pango_font_map_load_font(impl.map.get(), impl.context.get(), desc.get()));
            if (font) {
                PangoFontMetrics* fm = pango_font_get_metrics(font.get(), nullptr);
                if (fm) {
                    l.ascent = static_cast<float>(pango_font_metrics_get_ascent(fm)) / PANGO_SCALE;
                    l.descent = static_cast<float>(pango_font_metrics_get_descent(fm)) / PANGO_SCALE;
                    pango_font_metrics_unref(fm);
                }
            }
        }
        unknown += pango_layout_get_unknown_glyphs_count(l.layout.get());
    }

    float max_w = 0;
    for (const auto& l : lines) max_w = std::max(max_w, l.width);
    // At font size 40, text 100 px wide gets 20 px of padding on both sides, giving 140. A 320 px
    // layer at 50 percent asks for 160, so the box is 160 wide.
    float hpad = 0, vpad = 0, content_w = max_w, box_w = max_w;
    if (s.name_bg) {
        hpad = 0.5f * s.font_size;
        vpad = 0.25f * s.font_size;
        content_w = max_w + 2 * hpad;
        box_w = std::max(std::max(0.0f, layer_width) * std::max(0.0f, s.name_bg_width_pct) / 100.0f, content_w);
    }
    // The outer stroke reaches this far beyond the outline, plus one pixel for soft edges: a
    // stroke of 3.5 gives 5.
    const float anchor = std::ceil(std::max(s.outer_stroke, 0.0f)) + 1;

    // Outlines relative to each line's baseline at y = 0, every line centred on the widest.
    // An unbounded surface: Pango leaves out glyphs that fall outside a surface's extents.
    std::unique_ptr<cairo_surface_t, CairoDeleter> scratch_surface(
        cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    std::unique_ptr<cairo_t, CairoDeleter> scratch(cairo_create(scratch_surface.get()));
    // A context made from a failed surface carries that surface's error, so one check covers both
    // calls.
    if (cairo_status(scratch.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    // With anchor 5, padding 20, a box of 160 and content of 140, the widest line starts at 5 + 20
    // + 10 = 35.
    const float origin_x = anchor + hpad + std::max(0.0f, box_w - content_w) * 0.5f;
    for (auto& l : lines) {
        cairo_new_path(scratch.get());
        // Pango places the layout's top left corner at the current point, so moving up by the
        // baseline puts the baseline on y = 0.
        cairo_move_to(scratch.get(), origin_x + (max_w - l.width) * 0.5f, -l.baseline);
        pango_cairo_layout_path(scratch.get(), l.layout.get());
        // The copy outlives the scratch path, which is cleared for the next line.
        l.path.reset(cairo_copy_path(scratch.get()));
        if (!l.path || l.path->status != CAIRO_STATUS_SUCCESS) return std::nullopt;
        double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
        cairo_path_extents(scratch.get(), &x1, &y1, &x2, &y2);
        // Without an outline the extents say nothing, so the line takes its height from the font
        // values.
        if (has_geometry(l.path.get()) && y2 >= y1) {
            l.top = static_cast<float>(y1);
            l.bottom = static_cast<float>(y2);
        } else {
            l.top = -l.ascent;
            l.bottom = l.descent;
        }
    }

    // Leaves room for the outer strokes of two neighbouring lines and 2.5 px between them: a
    // stroke of 3 gives 8.5.
    const float gap = 2 * std::max(s.outer_stroke, 0.0f) + 2.5f;
    float y = anchor + vpad;
    // Stacks lines by their ink and not by font height. With y = 15, top = -28, bottom = 8 and a
    // gap of 8.5, the baseline falls on 43 and the next line's ink starts at 59.5.
    for (auto& l : lines) {
        l.base = y - l.top;
        y = l.base + l.bottom + gap;
    }
    // The loop also added a gap after the last line, which is taken off again here.
    const float content_h = std::max(0.0f, y - gap - (anchor + vpad));
    const float inner_h = content_h + 2 * vpad;

    const uint32_t width = std::max<uint32_t>(saturate_u32(std::ceil(2 * anchor + box_w)), 1);
    const uint32_t height = std::max<uint32_t>(saturate_u32(std::ceil(2 * anchor + inner_h)), 1);
    // Cairo takes the sizes as int, so larger values must not reach the casts below.
    if (width > INT32_MAX || height > INT32_MAX) return std::nullopt;
    std::unique_ptr<cairo_surface_t, CairoDeleter> surface(
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(width), static_cast<int>(height)));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    std::unique_ptr<cairo_t, CairoDeleter> cr(cairo_create(surface.get()));
    cairo_t* c = cr.get();
    cairo_set_tolerance(c, 0.25);

    if (s.name_bg) {
        float radius = s.name_bg_pill ? inner_h * 0.5f : std::max(s.name_bg_radius, 0.0f);
        // Limits the radius to half the shorter side: a box of 160 x 60 gets at most 30, which
        // makes round ends.
        radius = std::min(radius, 0.5f * std::min(box_w, inner_h));
        set_rgb(c, s.name_bg_color, s.name_bg_alpha);
        rounded_rect(c, anchor, anchor, box_w, inner_h, radius);
        cairo_fill(c);
    }

    // The lines are joined into one path so that strokes and fill are each painted for the whole
    // card. Painted line by line, one line's outer stroke could cover its neighbour's fill.
    cairo_new_path(c);
    bool any = false;
    for (const auto& l : lines) {
        if (!has_geometry(l.path.get())) continue;
        any = true;
        cairo_save(c);
        // Points are transformed as they are appended, so each line moves to its own baseline.
        // Restoring resets the transform but keeps the path.
        cairo_translate(c, 0, l.base);
        cairo_append_path(c, l.path.get());
        cairo_restore(c);
    }
    if (any) {
        cairo_set_line_join(c, CAIRO_LINE_JOIN_ROUND);
        cairo_set_line_cap(c, CAIRO_LINE_CAP_ROUND);
        cairo_set_miter_limit(c, 10);
        // Overlapping contours within a glyph stay filled; the even-odd rule would punch holes
        // where they cross.
        cairo_set_fill_rule(c, CAIRO_FILL_RULE_WINDING);
        // A stroke is centred on the outline, so double the width puts outer_stroke pixels
        // outside. The order matters, as later layers cover the inner part: with strokes of 6 and
        // 2, 4 px of the outer colour stay visible around 2 px of the inner one.
        if (s.outer_stroke > 0) {
            cairo_set_line_width(c, 2 * s.outer_stroke);
            set_rgb(c, s.outer_color);
            cairo_stroke_preserve(c);
        }
        if (s.inner_stroke > 0) {
            cairo_set_line_width(c, 2 * s.inner_stroke);
            set_rgb(c, s.inner_color);
            cairo_stroke_preserve(c);
        }
        set_rgb(c, s.name_color);
        cairo_fill(c);
    }
    // Errors stay set in a cairo context, so this one check covers the drawing calls above.
    if (cairo_status(c) != CAIRO_STATUS_SUCCESS) return std::nullopt;
    // Pending drawing must be finished before the pixels are read directly.
    cairo_surface_flush(surface.get());
    const uint8_t* data = cairo_image_surface_get_data(surface.get());
    const size_t stride = static_cast<size_t>(cairo_image_surface_get_stride(surface.get()));
    if (!data) return std::nullopt;
    // The size_t factor comes first so that the product is not computed in 32 bits, where a large
    // card would overflow.
    auto px = std::make_shared<std::vector<uint8_t>>(size_t{width} * height * 4);
    // Cairo may pad its rows, while the bitmap promises none, so rows are copied one at a time.
    for (uint32_t row = 0; row < height; ++row)
        std::memcpy(px->data() + size_t{row} * width * 4, data + row * stride, size_t{width} * 4);

    if (metrics) {
        metrics->box_w = box_w;
        metrics->inner_h = inner_h;
        metrics->gap = gap;
        metrics->baselines.clear();
        for (const auto& l : lines) metrics->baselines.push_back(l.base);
        metrics->unknown_glyphs = unknown;
    }
    return NamecardBitmap{std::move(px), width, height, anchor};
}

}  // namespace mirun::app
