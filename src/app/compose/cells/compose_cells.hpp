#pragma once
// The cells the compositor and the canvas outputs (photos, stream view, virtual camera, send
// composite) write, with the records they hold. A library below the shared state, so the state
// can hold it while compose and output include the state.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/compose/cells/send_frames.hpp"
#include "app/layers/canvas.hpp"
#include "app/layers/color.hpp"
#include "base/channel.hpp"
#include "base/locked.hpp"
#include "base/signalled_counter.hpp"
#include "base/video_frame.hpp"
#include "capture/autofit.hpp"
#include "encode/codec.hpp"

namespace mirun::platform::gpu {
class Device;
}  // namespace mirun::platform::gpu

namespace mirun::app {

using Clock = std::chrono::steady_clock;

// A hardware-decoded picture, as the decoder hands it over.
using DecodedTexture = encode::DecodedTexture;

// What each peer announced about unpacking AlphaPack frames; `gone` marks a peer that left but
// whose connection is still being removed (it counts until then).
enum class AlphaPackCapability : uint8_t { unknown, capable, not_capable };
struct PeerCapability {
    AlphaPackCapability kind = AlphaPackCapability::unknown;
    Clock::time_point first_seen{};
    bool gone = false;
};
struct AlphaPackState {
    std::unordered_map<std::string, PeerCapability> peers;
};

// A canvas-sized premultiplied BGRA picture drawn behind the layers.
struct LayoutGuideImage {
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One shot at a time: counting while `due` is set, saving from firing until its outcome is recorded.
struct PhotoState {
    std::string last_file;   // name of the last saved photo, without folder
    std::string last_error;  // text of the last failure; emptied by a success
    std::optional<Clock::time_point> due;
    uint32_t total_ms = 0;
    std::optional<Clock::time_point> armed_at;
    uint64_t seq = 0;  // shots finished since start
    bool last_ok = false;
    bool saving = false;
};

struct StreamViewRect {
    bool set = false;
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
};

// One layer's auto-fit outcome: its report, or why it was not fitted.
struct AutofitResult {
    std::string layer;
    std::optional<capture::AutofitReport> report;
    std::optional<std::string> error;
};
// One pending auto-fit, served on the compositor thread.
struct AutofitRequest {
    std::vector<std::string> layer_keys;
    uint8_t shot = 0;  // up, shoulder, bust, waist
    base::Channel<std::vector<AutofitResult>>::Sender reply;
};

struct ComposeCells {
    // Sized from canvas_size() by the shared state's constructor.
    base::Locked<std::vector<uint8_t>> hit_mask;
    // The latest picture of each layer, by layer name. Also written by those who make a layer's
    // pictures elsewhere: sources (the own captures) and net (peers' decoded video).
    base::Locked<std::unordered_map<std::string, base::VideoFrame>> layer_frames;
    // The compositor's ticks that have taken their pictures out of `layer_frames`: a peer's
    // picture stored before the one before it was taken replaces that one unseen.
    base::SignalledCounter frames_taken;
    // Also written by net: the receive pipeline's hardware decoder hands its pictures over here.
    base::Locked<std::unordered_map<std::string, DecodedTexture>> decoded_textures;
    // The size in canvas pixels at which the CPU canvas's last tick drew each layer's whole
    // picture, across and down (0: not drawn): the receive pipeline makes a peer's pictures no
    // larger than that shows. Empty on the GPU path.
    base::Locked<std::unordered_map<std::string, std::pair<float, float>>> drawn_sizes;
    // Also written by net: the receive pipeline notes at which size a peer's stream arrives packed.
    base::Locked<std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>> alpha_pack_recv;
    base::Locked<AlphaPackState> alpha_pack_state;
    base::Locked<std::shared_ptr<platform::gpu::Device>> gpu_device;
    // Set at the compositor's start when it composes on the CPU by choice (no GPU, or only a
    // software renderer): no device ever comes, so nobody waits for one or warns of its absence.
    std::atomic<bool> cpu_compose{false};
    // The size chosen for the next start; created as the size in force.
    base::Locked<CanvasSize> canvas_selected;
    base::Locked<std::optional<Rgb>> canvas_bg;
    base::Locked<uint32_t> output_fps{30u};
    // Also written by net: a session's end takes the guide away, so the next room starts without it.
    base::Locked<std::optional<LayoutGuideImage>> layout_guide;
    std::atomic<uint64_t> layout_guide_drawn{0};
    base::Locked<PhotoState> photo_state;
    // Also written by layout: the compose lock opens the stream view and puts the choice back.
    std::atomic<bool> stream_mode{false};
    base::Locked<std::optional<bool>> stream_mode_saved;
    base::Locked<StreamViewRect> stream_view_rect;
    std::atomic<uint64_t> main_window_handle{0};
    std::atomic<uint64_t> stream_view_presents{0};
    std::atomic<uint64_t> stream_view_clicks{0};
    std::atomic<uint64_t> remote_dropout_frames{0};
    std::atomic<uint64_t> room_bg_drawn{0};
    std::atomic<uint64_t> rect_updates{0};
    std::atomic<uint64_t> image_layer_counter{0};
    // The page's grid swatch: the preview keeps the canvas alpha in place of the checkerboard.
    std::atomic<bool> preview_keep_alpha{false};
    std::atomic<bool> lobby_idle_pending{true};
    std::atomic<bool> vcam{false};
    // Kept by the stream-view and overlay windows.
    std::atomic<bool> stream_view_open{false};
    std::atomic<uint64_t> stream_overlay_presents{0};
    base::Locked<std::optional<AutofitRequest>> autofit_request;

    // The send composite, for the publishers.
    // Written by the compositor on each tick: a send compositor exists, so "Mirun Local" is published.
    std::atomic<bool> send_composite_active{false};
    std::atomic<bool> send_composite_packed{false};
    std::atomic<bool> pack_requested{false};
    std::atomic<bool> pack_failed{false};
    std::atomic<uint32_t> send_layer_count{0};
    std::atomic<uint64_t> send_render_seq{0};
    std::atomic<uint64_t> send_empty_ticks{0};
    // The CPU path's send composite, handed to the publisher in memory.
    SendFrames send_frames;
};

}  // namespace mirun::app
