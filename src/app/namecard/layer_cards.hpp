#pragma once
// Which layers show a name card this frame, and one rendered card per layer kept until what it
// shows changes, so an unchanged card is never rasterised twice.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/namecard/rasterizer.hpp"
#include "app/store/settings.hpp"

namespace mirun::app {

struct NamecardKey {
    std::string name;
    std::string title;
    NamecardSettings settings;
    int32_t width_bucket = 0;  // round(layer width x 0.25); small resizes keep the card
    bool operator==(const NamecardKey&) const = default;
};
int32_t namecard_width_bucket(float layer_width_px);

struct NamecardCache {
    struct Entry {
        NamecardKey key;
        std::optional<NamecardBitmap> card;  // the CPU path keeps failed renders too
    };
    std::unordered_map<std::string, Entry> entries;  // by layer name
    uint64_t renders = 0;                            // render_namecard calls made through the cache
};

enum class NamecardPath : uint8_t { gpu, cpu };

// Where a layer's card stands, centred on it and above its bottom edge: the picture as it is
// drawn. A layer without a shape shows its picture fitted whole into its rectangle, so a picture
// of another aspect leaves bands and the card goes to the picture, not the bands; a shaped layer
// fills its rectangle. In canvas fractions, for a W × H canvas.
NormRect namecard_anchor(const LayerState& layer, uint32_t canvas_width, uint32_t canvas_height);

// The cards to draw this frame by layer name. Without a rasteriser there are none. On the GPU
// path a failed render is tried again next frame; on the CPU path it stays until the key changes.
std::unordered_map<std::string, NamecardBitmap> render_namecards(const std::vector<LayerState>& layers,
                                                                 const NamecardSettings& settings,
                                                                 const NamecardRasterizer* rasterizer,
                                                                 NamecardCache& cache, bool share_on,
                                                                 uint32_t canvas_width, NamecardPath path);

}  // namespace mirun::app
