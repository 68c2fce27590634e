#pragma once
// Name cards as premultiplied B, G, R, A bitmaps: outlined text (outer stroke, inner stroke, fill)
// over an optional rounded box. Text is laid out by Pango; the glyph outlines are stroked by
// cairo with round joins, so strokes have exact widths whatever the font.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/settings.hpp"

namespace mirun::app {

struct NamecardBitmap {
    std::shared_ptr<const std::vector<uint8_t>> pixels;  // width x height x 4, no row padding
    uint32_t width = 0;
    uint32_t height = 0;
    float anchor = 0;  // transparent margin on every side of the box; its bottom edge is row height - anchor
};

// What one render measured, for the tests and the benchmark.
struct NamecardMetrics {
    float box_w = 0;
    float inner_h = 0;
    float gap = 0;
    std::vector<float> baselines;  // baseline row of each line, top line first
    int unknown_glyphs = 0;        // glyphs no installed font could supply
};

// Owns the font map and a Pango context; one thread uses it.
class NamecardRasterizer {
public:
    static std::expected<NamecardRasterizer, std::string> create();
    NamecardRasterizer(NamecardRasterizer&&) noexcept;
    NamecardRasterizer& operator=(NamecardRasterizer&&) noexcept;
    ~NamecardRasterizer();
    struct Impl;
    Impl& impl() const { return *impl_; }

private:
    NamecardRasterizer() = default;
    std::unique_ptr<Impl> impl_;
};

// No bitmap: nothing to show, or a drawing call failed. `layer_width` is the layer's width on the
// canvas in pixels, used only for the box's minimum width. Only the first line of a name or a
// title with a line break is drawn.
std::optional<NamecardBitmap> render_namecard(const NamecardRasterizer& rasterizer, std::string_view name,
                                              std::string_view title, const NamecardSettings& settings,
                                              float layer_width, NamecardMetrics* metrics = nullptr);

}  // namespace mirun::app
