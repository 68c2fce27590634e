#pragma once
// The capture layers: the selected source ("WGC monitor 0"), the game screen and the Spout
// senders become layers with running captures, and each tick every capture's newest picture goes
// to the compositor through `layer_frames`. Everything runs on the compositor thread except the
// opening and closing of captures, which may block on a device and so run on threads of their own.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/sources/camera_source.hpp"
#include "capture/spout.hpp"
#include "capture/wgc.hpp"
#include "platform/shared_memory/shared_memory.hpp"

namespace mirun::app {

struct SharedState;

namespace sources {

using Clock = std::chrono::steady_clock;

struct SpoutReceiver {
    std::string sender;
    mirun::capture::SpoutPictureReader reader;
};
using SlotCapture = std::variant<mirun::capture::WgcCapture, std::unique_ptr<CameraCapture>, SpoutReceiver>;

// A Spout sender's frame-count semaphore and the count it showed last.
struct SpoutCounter {
    platform::shm::NamedSemaphore semaphore;
    bool has_previous = false;
    uint32_t last_count = 0;
};

struct CaptureSlot {
    std::unique_ptr<CutoutWorker> cutout;
    SlotCapture capture;
    bool has_frame = false;  // its newest picture is in `layer_frames`
    bool trim_checked = false;
    bool cutout_active = false;
    bool path_logged = false;
};

// The shared-layout calls the reconciliation makes after releasing the layer list; start-up
// installs them (the layout library lies above the compositor).
struct LayoutHooks {
    std::function<void(SharedState&, const std::string&)> on_layer_added;
    std::function<std::optional<std::string>(const std::vector<LayerState>&)> find_local_source_layer;
    std::function<void(SharedState&, const std::string&)> restore_own_layer_place;
    std::function<void(SharedState&)> send_entry_bg;
};
void set_layout_hooks(LayoutHooks hooks);

struct StartJob;

// A picture that arrived this tick, for the key-colour decision of its layer.
struct FreshFrame {
    std::string layer_name;
    const base::VideoFrame* frame = nullptr;
    bool spout = false;
    bool cutout_active = false;
};
using KeyDetectFn = std::function<void(SharedState&, const std::vector<FreshFrame>&, bool key_tick)>;

class CaptureLayers {
  public:
    CaptureLayers(std::shared_ptr<SharedState> state, KeyDetectFn detect_keys);
    ~CaptureLayers();
    CaptureLayers(const CaptureLayers&) = delete;
    CaptureLayers& operator=(const CaptureLayers&) = delete;

    // One tick's capture work: the reconciliation when due, finished starts, the cursor setting,
    // the new pictures and, while sharing, the game window's full-screen state. `key_tick` is the
    // 2-second key-colour tick.
    void tick(bool gpu_present, bool key_tick);
    // Lobby idle: the captures of the selected source and the game screen stop (their layers are
    // parked by the caller); the selection stays, so the next tick after idle starts them again.
    // Spout senders keep their layers and receivers, which read nothing until a tick asks.
    void stop_for_idle();

    bool has_slot(const std::string& name) const { return slots_.contains(name); }
    size_t pending_starts() const { return pending_.size(); }

  private:
    struct Pending {
        std::string layer;
        LayerKind kind;
        std::string added_text;   // the "layer added" line
        std::string failed_text;  // the WARN line's text before the error; fields after a ":\n"
        uint64_t generation = 0;
        std::shared_ptr<StartJob> job;
    };

    void stop_all();
    void reconcile(const std::vector<std::string>& senders);
    // True when the entry background went onto the own layer, to be announced.
    bool apply_entry_identity(std::vector<LayerState>& layers);
    void start(std::string layer, LayerKind kind, std::string added, std::string failed, uint64_t generation,
               std::function<std::expected<SlotCapture, std::string>()> open);
    void poll_starts();
    void remove_slot(const std::string& name);
    void drop_pending(const std::string& layer);
    bool pending_for(const std::string& layer) const;
    void update_cursor();
    void update_frames(bool gpu_present, bool key_tick);
    // Whether the layer's picture, from an earlier read of the same sender, was brought up to date
    // where it lies; else it is to be read afresh.
    bool refresh_in_place(const std::string& name, SpoutReceiver& receiver,
                          const mirun::capture::SpoutSenderInfo& info, mirun::capture::PictureBound fit);
    void count_spout_frames(bool key_tick);
    void update_fullscreen();
    void finish_layout(const std::vector<std::string>& added);

    std::shared_ptr<SharedState> state_;
    KeyDetectFn detect_keys_;
    std::map<std::string, CaptureSlot> slots_;
    std::map<std::string, SpoutCounter> spout_counters_;
    // Per shared-memory layer, the storage of the picture last replaced, for the next copy.
    std::map<std::string, std::vector<uint8_t>> spare_pixels_;
    std::set<std::string> oversized_senders_;  // named in the log once each
    std::vector<Pending> pending_;
    uint64_t selected_generation_ = 0;
    uint64_t game_generation_ = 0;
    std::optional<Clock::time_point> next_reconcile_;
    Clock::time_point fullscreen_due_{};
};

// Stops a capture on a thread of its own: a device stuck in a read is left behind, not waited for.
void retire_capture(SlotCapture capture);
// Waits up to `bound` for every retired capture to have stopped; false when one is still stopping.
bool wait_for_retired_captures(std::chrono::milliseconds bound);

}  // namespace sources
}  // namespace mirun::app
