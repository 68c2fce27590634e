#pragma once
// The "compositor" thread: a fixed-rate loop at the output frame rate that animates the layers,
// composes the canvas and hands it to every output ("Mirun Out", the preview, the hit mask), and
// idles outside a room. The canvas is composed on the GPU when the device starts, else on the CPU.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/compose/canvas_scene.hpp"
#include "app/compose/draw.hpp"
#include "app/compose/drawn_spans.hpp"
#include "app/layers/layer.hpp"
#include "app/namecard/layer_cards.hpp"
#include "app/namecard/rasterizer.hpp"
#include "app/output/send_composite.hpp"
#include "app/output/stream_view.hpp"
#include "app/output/vcam_output.hpp"

namespace mirun::capture {
struct SpoutSender;
}
namespace mirun::app::sources {
class CaptureLayers;
}

namespace mirun::app {

struct SharedState;
class PreviewHub;
class GpuRenderPath;
struct SharePlacement;

using Clock = std::chrono::steady_clock;
using AfterComposeFn = std::function<void(SharedState&)>;

// Where the canvas is composed. A software rasteriser composes on the CPU several times dearer than
// the CPU path, so it counts as no GPU unless `software_forced`. `renderer`: the default adapter's
// name, empty when the graphics layer did not start (the GPU path then fails and falls back).
enum class ComposePath { gpu, cpu_gpu_off, cpu_software };
ComposePath choose_compose_path(bool gpu_enabled, std::string_view renderer, bool software_forced);

struct TickStats {
    uint32_t n = 0;
    float max_ms = 0;
    float sum_ms = 0;
    uint32_t over_1_2 = 0;
    uint32_t over_1_5 = 0;
    uint64_t rect_seen = 0;
    uint64_t rect_calls = 0;
    uint32_t one = 0;
    uint32_t multi = 0;
    uint32_t stall = 0;
    uint32_t stall_run = 0;
    std::optional<Clock::time_point> stall_deadline;
};
// Returns the interval since the previous tick start in milliseconds.
float tick_stats_on_tick(TickStats& s, Clock::time_point tick_start, Clock::time_point prev_start,
                         uint64_t tick_len_ns, uint64_t frames, uint64_t rect_updates);
void tick_stats_report(TickStats& s, uint64_t frames, size_t layers, size_t preview_clients, uint64_t tick_len_ns,
                       bool gpu, uint64_t room_bg_drawn);

// The clamped output rate (15..60) and its tick length in nanoseconds.
uint32_t clamp_output_fps(uint32_t fps);
uint64_t tick_length_ns(uint32_t rate);

class CompositorLoop {
public:
    // `after_compose` runs once a tick, after the compose pass learnt the tick's picture sizes.
    CompositorLoop(std::shared_ptr<SharedState> state, std::shared_ptr<PreviewHub> hub,
                   AfterComposeFn after_compose = {});
    ~CompositorLoop();
    // Runs one tick, sleeping out the rest of its length.
    void tick();
    uint64_t frames() const { return frame_counter_; }
    bool idling() const { return idling_; }
    // The CPU path's canvas; unused (all 0) on the GPU path.
    const std::vector<uint8_t>& canvas() const { return canvas_; }
    // The GPU path, or none when composing on the CPU.
    GpuRenderPath* gpu() const { return gpu_.get(); }
    VcamOutput& vcam() { return vcam_; }
    StreamViews& stream_views() { return views_; }
    sources::CaptureLayers& captures() { return *captures_; }

private:
    void lobby_idle_frame();
    void compose(Clock::time_point tick_start, float interval_ms, uint32_t rate);
    void compose_cpu_layers(
        CpuComposeInputs& in, const std::vector<LayerState>& snapshot,
        const std::unordered_map<std::string, base::VideoFrame>& frames,
        const std::unordered_map<std::string, std::shared_ptr<const base::VideoFrame>>& item_frames,
        bool sharing, const SharePlacement& placement, const NamecardSettings& cards);
    void start_gpu();
    // Hands the CPU path's canvas of this tick to the open stream view and overlay.
    void present_cpu_views();
    // Hands this tick's canvas to the photo being taken.
    void take_photo();
    bool preview_due(uint32_t rate) const;

    std::shared_ptr<SharedState> state_;
    std::shared_ptr<PreviewHub> hub_;
    CanvasSize size_;
    bool lobby_idle_ = true;
    std::unique_ptr<GpuRenderPath> gpu_;
    std::unique_ptr<capture::SpoutSender> spout_;
    std::unique_ptr<sources::CaptureLayers> captures_;
    render::D3dDevice device_;  // the GPU path's device; empty on the CPU path
    VcamOutput vcam_;
    StreamViews views_;
    SendRendererMaker send_maker_;  // the path's: a second GPU compositor or the CPU drawing
    SendComposite send_;            // rendered after the canvas with the tick's send list (composite_send_health)
    std::vector<uint8_t> canvas_;
    std::vector<uint8_t> shared_out_;  // the CPU path's "Mirun Out" and views: the canvas premultiplied
    bool shared_out_made_ = false;     // shared_out_ holds this tick's canvas
    std::vector<uint8_t> hit_;
    // Where this tick drew over the canvas's ground, and that ground when it is flat.
    DrawnSpans tick_drawn_;
    std::optional<uint32_t> tick_ground_;
    // The same of the canvas as the tick before left it and of the picture "Mirun Out" holds
    // (premultiplied there); a ground of none is not known, and the next tick lays it all.
    DrawnSpans canvas_drawn_, out_drawn_;
    std::optional<uint32_t> canvas_ground_, out_ground_;
    // What the canvas was drawn from last, and the bands that tick found changed (none: anywhere).
    std::optional<CanvasScene> canvas_scene_;
    std::optional<DrawnSpans> last_changed_;
    // The CPU ticks at which hit_ and the mask the page reads (they trade places) were drawn.
    uint64_t cpu_ticks_ = 0;
    std::optional<uint64_t> hit_drawn_at_, mask_drawn_at_;
    // The bands and rows this tick draws anew, when not the whole canvas.
    std::optional<DrawnSpans> tick_redrawn_;
    RowRuns tick_rows_;
    bool out_current_ = false;  // "Mirun Out" holds the tick before's canvas, premultiplied
    uint64_t frame_counter_ = 0;
    Clock::time_point prev_tick_start_;
    Clock::time_point key_due_;
    Clock::time_point roombg_tick_due_{};
    Bitmap roombg_scaled_;  // the last video frame cover-scaled for the CPU path
    std::shared_ptr<std::vector<uint8_t>> roombg_pages_;  // where it is drawn, frame after frame
    const void* roombg_scaled_from_ = nullptr;
    uint32_t last_logged_fps_ = 0;
    bool idling_ = false;
    TickStats stats_;
    std::unordered_set<std::string> dropout_memory_;
    std::unique_ptr<BandPool> bands_;  // helpers of the CPU path, started once
    AfterComposeFn after_compose_;
    std::optional<NamecardRasterizer> namecards_;  // none: its creation failed, no cards
    NamecardCache card_cache_;
};

void run_compositor_loop(std::shared_ptr<SharedState> state, std::shared_ptr<PreviewHub> hub,
                         AfterComposeFn after_compose = {});
// Starts the detached "compositor" thread; fails with "spawn compositor thread".
std::expected<void, std::string> spawn_compositor(std::shared_ptr<SharedState> state, std::shared_ptr<PreviewHub> hub,
                                                  AfterComposeFn after_compose = {});

}  // namespace mirun::app
