#pragma once
// Turns the layer list into the per-layer draw records of the GPU compositor: the canvas list,
// the send-composite list and the hit indices. Pure: everything it reads is a snapshot.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "app/layers/canvas.hpp"
#include "app/layers/layer.hpp"
#include "render/gpu_compositor.hpp"

namespace mirun::app {

// Where a layer's picture comes from on one tick.
struct SpoutSenderSource {
    std::string name;
    uint32_t width = 0, height = 0, format = 87, handle = 0;
};
struct SharedPixelsSource {
    render::PixelBuffer pixels;
    uint64_t key = 0;  // hash of the layer name: keys the layer's upload texture
    uint32_t width = 0, height = 0;
    bool bgra = true;
    bool own_alpha = false;  // laid with its alpha, never keyed (see base::VideoFrame)
    base::PictureChange change;
};
struct TextureSource {
    render::gpu::TexturePtr texture;
    uint32_t width = 0, height = 0;
};
using LayerSource = std::variant<SpoutSenderSource, SharedPixelsSource, TextureSource>;

struct LayerSourceItem {
    size_t layer_index = 0;
    LayerSource source;
};

// A participant's badge as the draw list needs it: the look and the baked bitmap.
struct BadgeEntry {
    bool show = false;
    uint32_t size = 30;  // percent of the layer's shorter side
    int32_t off_x = 0, off_y = 0;
    std::optional<render::Bitmap> bitmap;
};

using LayerDraw = render::GpuLayer;

struct LayerDrawList {
    std::vector<LayerDraw> draws;
    std::vector<LayerDraw> send_draws;
    std::vector<uint8_t> hit_indices;
    std::vector<uint8_t> send_keys;  // share mode only: 0 game screen, 1 the rest
};

struct ShareShape {
    static constexpr uint8_t rect169 = 0, circle = 1, off = 2;
};

struct DrawListInputs {
    std::span<const LayerState> layers;
    std::span<const LayerSourceItem> sources;  // in layer order
    const std::unordered_map<std::string, render::NamecardBitmap>* namecards = nullptr;
    float namecard_offset_y = 0;
    const std::unordered_map<std::string, BadgeEntry>* peer_badges = nullptr;  // none: no badges at all
    std::optional<std::string> own_layer_name;
    std::optional<std::string> my_user_id;
    bool build_send = false;
    NormRect share_rect{};
    uint8_t share_shape = ShareShape::off;
    const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>* alpha_pack_recv = nullptr;
    bool send_keeps_chroma = false;
    CanvasSize canvas{1280, 720};
    // The speaking shift of the ring colour (packed colour, speak level); none: unchanged.
    std::function<uint32_t(uint32_t, float)> speak_color;
};

LayerDrawList build_gpu_layer_list(const DrawListInputs& in);

// The key mode of a manual key colour: 3 magenta, 1 green, 2 blue, 0 a red-led colour.
uint8_t key_mode_of_rgb(std::array<uint8_t, 3> rgb);

struct BadgePlacement {
    float left = 0, top = 0, size = 0;  // pixels
};
// Where a badge sits on a layer, or nothing below 4 pixels.
std::optional<BadgePlacement> badge_placement(const LayerState& layer, const BadgeEntry& badge, CanvasSize canvas);

}  // namespace mirun::app
