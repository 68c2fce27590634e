#pragma once
// The compositor loop's GPU path: the main GPU compositor ("Mirun Out"), the per-tick source list,
// the render and the outputs read back from it (hit mask, preview, idle frame).
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/compose/cells/compose_cells.hpp"
#include "app/layers/canvas.hpp"
#include "app/compose/gpu_draw_list.hpp"
#include "app/layers/layer.hpp"
#include "app/namecard/rasterizer.hpp"
#include "app/room_items/cells/room_item_cells.hpp"
#include "base/video_frame.hpp"

namespace mirun::app {

struct SharedState;
class PreviewHub;

// Where each layer's picture comes from on the GPU: a hardware-decoded texture first, then a copy
// of its memory frame. `previous` holds last tick's copies: a frame whose bytes did not change
// keeps its buffer, so its texture is not written again. Room-item frames never change once
// stored: they are passed on by reference, and a new buffer means a new frame to upload.
std::vector<LayerSourceItem> collect_layer_sources(
    const std::vector<LayerState>& layers, bool include_hidden_own,
    const std::unordered_map<std::string, DecodedTexture>& decoded,
    const std::unordered_map<std::string, base::VideoFrame>& frames,
    std::unordered_map<std::string, render::PixelBuffer>& previous,
    const std::unordered_map<std::string, SharedVideoFrame>& items = {});

class GpuRenderPath {
public:
    // Makes the shared device and the compositor published as `sender_name`; the error text
    // is the failed step's.
    static std::expected<std::unique_ptr<GpuRenderPath>, std::string> start(const std::string& sender_name,
                                                                           CanvasSize size, bool publish = true);
    ~GpuRenderPath();

    render::GpuCompositor& compositor() { return *gpu_; }
    const platform::gpu::DevicePtr& device() const;

    // With `layer_frames` locked: this tick's sources for the snapshot; hidden own layers too
    // while a send composite is wanted. Room items come from `items`.
    void collect(const std::vector<LayerState>& snapshot, const std::unordered_map<std::string, DecodedTexture>& decoded,
                 const std::unordered_map<std::string, base::VideoFrame>& frames, bool send_wanted,
                 const std::unordered_map<std::string, SharedVideoFrame>& items = {});
    // The name cards the next render draws after every layer, by layer name.
    void set_namecards(const std::unordered_map<std::string, NamecardBitmap>& cards, float offset_y);
    // Builds the draw list (with the send list when a send composite exists), lays backgrounds and
    // clear colour, renders into "Mirun Out".
    void render(SharedState& state, const std::vector<LayerState>& snapshot, uint8_t share_shape, NormRect share_rect,
                bool build_send = false, bool send_keeps_chroma = false);
    // The hit pass of the last render, read back into `hit_mask` (kept as it was on failure).
    void update_hit_mask(SharedState& state);
    // One preview frame from the rendered canvas, published to the hub.
    void preview(PreviewHub& hub, bool checker);
    // A hardware-decoded picture read back into memory, labelled with its texture's byte order
    // (for the key-colour tick).
    std::expected<base::VideoFrame, std::string> readback_decoded(const DecodedTexture& decoded);
    // Entering lobby idle: drop the held images and leave "Mirun Out" transparent.
    void idle_frame();

    const LayerDrawList& last_list() const { return list_; }

private:
    GpuRenderPath() = default;
    std::unique_ptr<render::GpuCompositor> gpu_;
    std::vector<LayerSourceItem> sources_;
    std::unordered_map<std::string, render::PixelBuffer> copies_;
    LayerDrawList list_;
    std::unordered_map<std::string, render::NamecardBitmap> cards_;
    float card_offset_y_ = 0;
};

// GPU preview: 1280 x 720 through the compositor's own downscale, or the CPU reduction of a full
// readback when MIRUN_PREVIEW_HQ is "0". Failures are logged and skip the frame.
void capture_preview_frame(render::GpuCompositor& gpu, PreviewHub& hub, bool checker);

}  // namespace mirun::app
