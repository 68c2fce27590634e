#pragma once
// Composing the canvas in memory when there is no GPU compositor: the same picture the shaders
// draw, with nearest texels, RGB-distance manual keys and an opaque result wherever a layer drew.
// Buffers are plain bytes: the canvas B, G, R, A straight alpha, the hit mask one layer index
// (255 none) per pixel.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/layers/layer.hpp"
#include "base/video_frame.hpp"

namespace mirun::app {

class BandPool;
class DrawnSpans;

struct CanvasView {
    uint8_t* data = nullptr;  // width x height x 4
    uint32_t width = 0;
    uint32_t height = 0;
    // The layers' transparency stays (a send frame that is packed): an alpha-mode pixel is laid
    // straight over straight, as the GPU blend does, instead of making the pixel opaque.
    bool keep_alpha = false;
    // Where set, every drawing adds where it may have changed the canvas (the ground aside).
    DrawnSpans* drawn = nullptr;
};

// A layer picture in memory, rows of width x 4 bytes without padding.
struct PictureView {
    const uint8_t* data = nullptr;
    size_t size = 0;  // bytes
    uint32_t width = 0;
    uint32_t height = 0;
    bool bgra = true;  // byte 0 is blue, else red
    // A packed picture (colour premultiplied over black, alpha as grey below): the bytes from a
    // texel to its grey; `height` is then the colour half's. 0: a plain picture.
    size_t alpha_plane = 0;
    // The alpha is the picture's own (unpacked already): laid with it and never keyed.
    bool own_alpha = false;
};

// A layer's picture as the drawing takes it: a packed one as its colour half over its grey.
PictureView picture_of(const base::VideoFrame& frame, const LayerState& layer);
// Whether two pictures are laid alike wherever they lie: the same size, order and packing.
bool same_shape(const PictureView& a, const PictureView& b);

// Rows of a canvas, run by run from the top.
using RowRuns = std::vector<base::RowSpan>;

// A premultiplied B, G, R, A bitmap shared by reference count.
struct Bitmap {
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

struct BadgeDraw {
    bool show = false;
    uint32_t size = 30;  // percent of the frame's shorter side
    int32_t off_x = 0;
    int32_t off_y = 0;
    Bitmap bitmap;
};

struct NamecardDraw {
    Bitmap bitmap;
    float anchor = 0;  // the card box's bottom edge lies on row height - anchor
};

// The squircle distance shared with the shaders; above 0 is outside.
float squircle_sdf(float px, float py, float bx, float by, float r);
void put_pixel(CanvasView canvas, uint32_t col, uint32_t row, uint32_t packed_rgb);
// `pixels` copies of the 4-byte `word` from `dst` on.
void fill_pixels(uint8_t* dst, size_t pixels, uint32_t word);

struct BadgeSquare {
    float left = 0, top = 0, size = 0;
};
// Where a badge sits on a layer; nothing below 4 pixels.
std::optional<BadgeSquare> badge_placement(const LayerState& layer, const BadgeDraw& badge, uint32_t W, uint32_t H);

// Draws one layer into rows [row_begin, row_end) of the canvas (the whole canvas by default), so
// bands of rows can be composed on several threads. A frame of a layer marked `alpha_pack` is read
// as packed.
void composite_layer(CanvasView canvas, uint8_t* hit, uint8_t hit_index, const base::VideoFrame* frame,
                     const LayerState& layer, uint32_t row_begin = 0, uint32_t row_end = UINT32_MAX);
void composite_layer(CanvasView canvas, uint8_t* hit, uint8_t hit_index, const PictureView& picture,
                     const LayerState& layer, uint32_t row_begin = 0, uint32_t row_end = UINT32_MAX);
// Pictures laid in order over the whole canvas in bands of rows, on the helpers of `pool` and the
// caller, a few rows at a time once `ground` has laid those rows, so that the layers blend over
// rows still in the cache. `ground_word`: the ground is that word alone, so where the first
// picture covers whole rows it lays the ground itself instead of drawing over it (leaving the hit
// bytes of its keyed pixels as they were).
struct LaidPicture {
    const LayerState* layer = nullptr;
    PictureView picture;
    uint8_t hit_index = 0;
    // Where set, the size in canvas pixels the whole picture is drawn at, across and down (a
    // picture with more texels than that shows none of them).
    std::pair<float, float>* drawn_size = nullptr;
};
// Only `rows` are drawn, ground and all; the others are left as they are.
void compose_in_bands(CanvasView canvas, uint8_t* hit, std::span<const LaidPicture> pictures, BandPool* pool,
                      const std::function<void(uint32_t row_begin, uint32_t row_end)>& ground,
                      std::optional<uint32_t> ground_word = std::nullopt,
                      base::RowSpan rows = {0, UINT32_MAX});
void compose_in_bands(CanvasView canvas, uint8_t* hit, std::span<const LaidPicture> pictures, BandPool* pool,
                      const std::function<void(uint32_t row_begin, uint32_t row_end)>& ground,
                      std::optional<uint32_t> ground_word, const RowRuns& rows);
// The canvas rows compose_in_bands draws rows `source` of the picture into (with a row to spare
// either side).
base::RowSpan rows_showing(CanvasView canvas, const LaidPicture& picture, base::RowSpan source);
void blit_badge(CanvasView canvas, const LayerState& layer, const BadgeDraw& badge);
// Where `rows` is given, only those rows are drawn (the whole of either is noted as drawn).
void draw_ring(CanvasView canvas, const LayerState& layer, const RowRuns* rows = nullptr);
void blit_namecard(CanvasView canvas, const NamecardDraw& card, const LayerState& layer, float offset_y,
                   const RowRuns* rows = nullptr);

// Looks up a layer's picture by name.
using FrameLookup = std::function<const base::VideoFrame*(const std::string& name)>;

// The canvas as the tick before left it: its flat ground `ground` but where `drawn` says.
struct KeptCanvas {
    uint32_t ground = 0;
    const DrawnSpans* drawn = nullptr;
};

struct CpuComposeInputs {
    const std::vector<LayerState>* layers = nullptr;
    std::optional<std::array<uint8_t, 3>> canvas_bg;  // r, g, b
    const Bitmap* room_bg = nullptr;                  // canvas-sized premultiplied, or none
    const Bitmap* guide = nullptr;
    FrameLookup frame_of;
    const std::unordered_map<std::string, BadgeDraw>* badges = nullptr;  // user id -> badge
    std::optional<std::string> own_layer_name;
    std::optional<std::string> my_user_id;
    bool share = false;
    std::optional<size_t> game_screen_index;
    BandPool* pool = nullptr;  // helpers that take bands of rows beside the caller; none: the caller alone
    // Set: the ground is laid again only where the tick before drew, if it is the same flat ground.
    std::optional<KeptCanvas> kept;
    // Set: filled with each drawn layer's LaidPicture::drawn_size, by layer name.
    std::unordered_map<std::string, std::pair<float, float>>* drawn_sizes = nullptr;
    // Set: only these rows are drawn, ground and all; the others keep what the tick before drew
    // there. Badges draw every row.
    const RowRuns* rows = nullptr;
};
// The ground's one word (B, G, R, A) when it is a colour or transparent alone, without pictures.
std::optional<uint32_t> flat_ground_word(const CpuComposeInputs& in);
void composite_layers_cpu(CanvasView canvas, uint8_t* hit, const CpuComposeInputs& in);

// Rings of every layer, then the name cards given per layer name; only in `rows` where given.
void draw_overlays_cpu(CanvasView canvas, const std::vector<LayerState>& layers,
                       const std::unordered_map<std::string, NamecardDraw>& cards, float offset_y,
                       const RowRuns* rows = nullptr);

}  // namespace mirun::app
