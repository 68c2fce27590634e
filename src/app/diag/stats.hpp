#pragma once
// The process-wide diagnostic stores: what the compositor and the decoders record frame by frame
// (DiagStats), the session's load aggregate (DiagLoad), the receive counters as the previous
// sampler window saw them, and the last seen virtual-camera switch.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/locked.hpp"

namespace mirun::app {

using DiagClock = std::chrono::steady_clock;
inline constexpr size_t kWorkBins = 201;
// Nobody takes the stall list while no sampler runs; it keeps the newest, like the timeline.
inline constexpr size_t kStallEventCap = 2000;

struct StallEvent {
    std::string label;
    float gap_ms = 0;
};

struct LayerStat {
    std::string label;
    std::optional<DiagClock::time_point> last_arrival;
    uint64_t frames = 0;
    std::optional<std::string> note;
    std::optional<std::pair<uint32_t, uint32_t>> size;
    uint32_t stalls = 0;
    float max_gap_ms = 0;
};

struct DiagStats {
    std::array<uint32_t, kWorkBins> work_hist{};
    std::vector<std::string> layer_order;
    std::vector<StallEvent> stall_events;
    std::optional<DiagClock::time_point> first_tick;
    std::optional<DiagClock::time_point> last_tick;
    std::unordered_map<std::string, LayerStat> layers;
    uint64_t ticks = 0;
    uint64_t over_budget = 0;
    uint64_t long_intervals = 0;
    uint64_t preview_frames = 0;
    uint64_t presents = 0;
    float max_work_ms = 0;
    float budget_ms = 0;
};

struct LayerCount {
    std::string name;
    std::string label;
    uint64_t frames = 0;
};

struct DiagSnapshot {
    std::vector<LayerCount> layers;
    std::optional<float> p95_ms;
    std::optional<DiagClock::time_point> first_tick;
    uint64_t ticks = 0;
};

struct AdapterLoad {
    std::string luid;
    double sum = 0;
    double max = 0;
};

struct GpuProcessLoad {
    std::string label;
    double percent = 0;
    std::string luid;
    bool operator==(const GpuProcessLoad&) const = default;
};

// The rate row of the compositor itself; no layer is ever named so.
inline const std::string kOutRateRow = "\x01out";

struct DiagLoad {
    std::vector<AdapterLoad> gpu_adapters;
    std::vector<GpuProcessLoad> gpu_peak;
    std::map<std::string, double> cpu_by_process;
    std::map<std::string, std::pair<float, float>> rate_range;
    double cpu_total_sum = 0;
    double cpu_total_max = 0;
    double gpu_peak_sum = 0;
    uint32_t windows = 0;
    uint32_t gpu_windows = 0;
    uint32_t cpu_total_windows = 0;
};

// The transport's five per-peer counters: lost, reordered, late or duplicate, video stops, dropped.
using RecvCounters = std::array<uint64_t, 5>;

base::Locked<std::optional<DiagStats>>& diag_stats();
base::Locked<std::optional<DiagLoad>>& diag_load();
base::Locked<std::optional<std::map<std::string, RecvCounters>>>& prev_recv_counters();
// 0 not yet sampled, 1 virtual camera off, 2 on.
std::atomic<uint8_t>& vcam_state();

// Read once: MIRUN_DIAG at first use.
bool diag_recording_enabled();

void diag_record_tick(float work_ms, float interval_ms, float budget_ms);
void diag_record_layer_sample(const std::string& name, std::string_view label, uint64_t count,
                              std::optional<std::pair<uint32_t, uint32_t>> size);
void diag_note_layer(const std::string& name, std::string_view label, std::string_view note);
void diag_record_frame_arrival(const std::string& key, uint32_t width, uint32_t height);
void diag_count_preview_frame();
void diag_count_present();
// The same recorders at a given instant, for callers that hold their own clock.
void diag_record_tick_at(DiagClock::time_point now, float work_ms, float interval_ms, float budget_ms);
void diag_record_frame_arrival_at(DiagClock::time_point now, const std::string& key, uint32_t width, uint32_t height);

DiagSnapshot diag_snapshot();
std::vector<StallEvent> take_stall_events();
// Empties every store (and the transport's receive counters) at the start of a room session.
void diag_reset();

// The upper edge of the bin where the running count first reaches ceil(total * q); 100 for the
// last bin, 0 for an empty histogram.
float work_percentile(const std::array<uint32_t, kWorkBins>& hist, float q);
// "peer:" and the first four characters of the key without its "peer:".
std::string short_peer_label(std::string_view key);
// The transport keeps receive counters under the bare peer id; layers and frame maps say "peer:<id>".
std::string_view bare_peer_id(std::string_view key);
// The transport's receive counters, as (peer id, counters).
std::vector<std::pair<std::string, RecvCounters>> recv_counters_now();

}  // namespace mirun::app
