/*
 * Builds the input for one test canvas from plain arithmetic and constants, so that each run gets
 * the same bytes. One function paints pictures; another fills a scene struct with layers and with
 * the pictures, badges and cards that belong to them. Layers and pictures are joined by name, so
 * the strings in both places have to agree.
 */
#pragma once
// The reference scene both composition paths are checked against: every mask shape, keyed layers
// with and without background, an alpha layer, trim, zoom, pan, dimming, lift, a badge and a card.
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/compose/draw.hpp"
#include "app/layers/layer.hpp"
#include "base/video_frame.hpp"

namespace mirun::app::testing {

// A deterministic picture: diagonal colour bands with a green backdrop around a centre disc.
inline base::VideoFrame portrait(uint32_t w, uint32_t h, bool green_backdrop, bool with_alpha) {
    base::VideoFrame f{std::vector<uint8_t>(size_t{w} * h * 4), w, h, base::kFormatRgba};
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = f.data.data() + (size_t{y} * w + x) * 4;
            // Distances run from the pixel's centre as fractions of each side, so the disc becomes
            // an ellipse in a picture that is not square; its radius is sqrt(0.12), about 0.35 of
            // a side.
            float dx = (x + 0.5f) / w - 0.5f, dy = (y + 0.5f) / h - 0.5f;
            bool subject = dx * dx + dy * dy < 0.12f;
            // The remainders keep the three bands inside a byte: at most 239, 179 and 239.
            p[0] = static_cast<uint8_t>(40 + (x * 5 + y * 3) % 200);
            p[1] = static_cast<uint8_t>(60 + (y * 7) % 120);
            p[2] = static_cast<uint8_t>(90 + (x * 11) % 150);
            p[3] = 255;
            if (!subject && green_backdrop) p[0] = 0, p[1] = 255, p[2] = 0;
            // Outside the disc alpha climbs from 0 at the left to just under half: with w = 40, x
            // = 39 gives 9945 / 40 = 248, halved to 124. The picture thus has clear, partly clear
            // and opaque pixels.
            if (with_alpha) p[3] = subject ? 255 : static_cast<uint8_t>((x * 255) / w / 2);
        }
    return f;
}

struct ReferenceScene {
    static constexpr uint32_t W = 320, H = 180;
    std::array<uint8_t, 3> canvas_bg{24, 24, 32};
    float card_offset_y = 6;
    std::vector<LayerState> layers;
    std::unordered_map<std::string, base::VideoFrame> frames;
    std::unordered_map<std::string, BadgeDraw> badges;  // by user id
    std::unordered_map<std::string, NamecardDraw> cards;
};

inline ReferenceScene reference_scene() {
    ReferenceScene s;
    // The reference returned points into `layers`, and the next call may move the vector's
    // storage, so each layer is finished before another is added. Borders start at zero; layers
    // that show one set it themselves.
    auto add = [&](LayerKind kind, const char* name, NormRect r) -> LayerState& {
        s.layers.push_back(default_layer(kind, name, 0));
        s.layers.back().rect = r;
        s.layers.back().border_width = 0;
        return s.layers.back();
    };
    LayerState& bg =
        add(LayerKind::image, "image:0", {0.02f, 0.55f, 0.3f, 0.4f});  // gradient behind a keyed picture
    bg.chroma = bg.chroma_auto = true;
    bg.auto_key = 1;
    bg.bg_rgba = {30, 40, 160, 255};
    bg.bg_rgba2 = {240, 200, 40, 255};
    bg.grad_dir = 3;
    LayerState& circle = add(LayerKind::peer, "peer:a", {0.05f, 0.05f, 0.25f, 0.4f});
    circle.mask = MaskShape::circle;
    circle.border_width = 3;
    circle.speaking = true;
    circle.speak_level = 1;
    LayerState& square = add(LayerKind::peer, "peer:b", {0.33f, 0.05f, 0.3f, 0.45f});
    square.mask = MaskShape::square;
    square.border_radius = 14;
    square.border_width = 2;
    square.border_rgb = {255, 80, 80};
    LayerState& wide = add(LayerKind::peer, "peer:c", {0.66f, 0.05f, 0.32f, 0.4f});
    wide.mask = MaskShape::rect169;
    wide.corner_mask = 0.1f;
    wide.border_width = 2;
    LayerState& keyed = add(LayerKind::selected_source, "WGC monitor 0",
                            {0.35f, 0.52f, 0.3f, 0.45f});  // green-keyed, no background
    keyed.chroma = keyed.chroma_auto = true;
    keyed.auto_key = 1;
    keyed.threshold = 0.3f;
    LayerState& alpha = add(LayerKind::avatar_image, "avatar image", {0.6f, 0.5f, 0.2f, 0.45f});
    alpha.alpha = true;
    LayerState& trimmed =
        add(LayerKind::image, "image:1", {0.8f, 0.5f, 0.18f, 0.45f});  // trimmed, zoomed, panned, dimmed
    trimmed.trim = {0.1f, 0.05f, 0.2f, 0.1f};
    trimmed.avatar_scale = 1.6f;
    trimmed.avatar_offset = {0.1f, -0.05f};
    trimmed.brighten_on_speak = true;
    trimmed.bounce_offset = 4;

    // The keys repeat the layer names above. The two pictures with a green backdrop go to the two
    // layers with a colour key, and the one with varying alpha to the alpha layer.
    s.frames = {
        {"image:0", portrait(60, 40, true, false)},     {"peer:a", portrait(64, 48, false, false)},
        {"peer:b", portrait(48, 64, false, false)},     {"peer:c", portrait(80, 45, false, false)},
        {"WGC monitor 0", portrait(72, 72, true, false)}, {"avatar image", portrait(40, 60, false, true)},
        {"image:1", portrait(50, 50, false, false)},
    };
    // Only the label changes, not the bytes, so this picture's red and blue trade places when it
    // is read.
    s.frames.at("peer:a").format = base::kFormatBgra;  // the other byte order on one layer

    std::vector<uint8_t> card_px(40 * 12 * 4);
    for (size_t i = 0; i < card_px.size(); i += 4) card_px[i] = card_px[i + 1] = card_px[i + 2] = card_px[i + 3] = 200;
    std::vector<uint8_t> badge_px(8 * 8 * 4, 0);
    for (size_t i = 0; i < badge_px.size(); i += 4) badge_px[i + 2] = badge_px[i + 3] = 255;
    // The badge goes by the bare user id, "b" for the layer "peer:b", while the card goes by the
    // whole layer name.
    s.badges = {{"b", BadgeDraw{true, 30, 0, 0, Bitmap{std::make_shared<std::vector<uint8_t>>(badge_px), 8, 8}}}};
    s.cards = {{"peer:c", NamecardDraw{Bitmap{std::make_shared<std::vector<uint8_t>>(card_px), 40, 12}, 2}}};
    return s;
}

}  // namespace mirun::app::testing
