/*
 * Collects per-tick and per-frame figures in process-wide locked cells and hands them out as
 * snapshots and lists. A recorder checks the switch, takes the lock, creates the store if it is
 * absent and updates it; readers treat an absent store as no data. Frame counts and the work
 * histogram accumulate until diag_reset, so a rate comes from the difference between two
 * snapshots, while stall events are handed out once and removed.
 */
#include "app/diag/stats.hpp"

#include <cmath>
#include <mutex>

#include "app/config/config.hpp"
#include "rtc/receive.hpp"

namespace mirun::app {

namespace {

// The recorders go on with a store whose holder failed; only the reset refuses one.
template <class T>
auto guard(base::Locked<T>& cell) {
    return cell.lock_ignoring_poison();
}

// An empty optional means nothing has been recorded since the last reset. The caller must hold the
// cell's lock for as long as it uses the reference.
DiagStats& stats_in(std::optional<DiagStats>& s) {
    if (!s) s.emplace();
    return *s;
}

// Adds a new name to the map and to layer_order together, since the map has no order of its own
// and snapshots follow the list. An existing entry keeps its place and counts when its label
// changes.
LayerStat& layer_stat_entry(DiagStats& s, const std::string& name, std::string_view label) {
    auto it = s.layers.find(name);
    if (it == s.layers.end()) {
        s.layer_order.push_back(name);
        it = s.layers.emplace(name, LayerStat{}).first;
    }
    if (it->second.label != label) it->second.label = std::string(label);
    return it->second;
}

// A NaN gives way to the other value. Plain std::max would keep a NaN in the first argument for
// good, because comparisons with it are false.
float max_nan(float a, float b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}

// Moves past one character by skipping continuation bytes (10xxxxxx). It advances at least one
// byte, so malformed text cannot stall the caller's loop.
size_t utf8_advance(std::string_view s, size_t i) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    return i;
}

template <class T>
void reset_cell(base::Locked<std::optional<T>>& cell) {
    if (cell.is_poisoned()) return;
    try {
        // Another thread may poison the cell between the check above and this lock, hence the
        // catch. A poisoned cell keeps its contents.
        cell.lock()->reset();
    } catch (const base::PoisonedError&) {
    }
}

}  // namespace

base::Locked<std::optional<DiagStats>>& diag_stats() {
    static auto* cell = new base::Locked<std::optional<DiagStats>>();  // report threads may run during exit
    return *cell;
}
base::Locked<std::optional<DiagLoad>>& diag_load() {
    static auto* cell = new base::Locked<std::optional<DiagLoad>>();
    return *cell;
}
base::Locked<std::optional<std::map<std::string, RecvCounters>>>& prev_recv_counters() {
    static auto* cell = new base::Locked<std::optional<std::map<std::string, RecvCounters>>>();
    return *cell;
}
std::atomic<uint8_t>& vcam_state() {
    static std::atomic<uint8_t> v{0};
    return v;
}

bool diag_recording_enabled() {
    // Evaluated on the first call only; later changes to the setting have no effect in this
    // process.
    static const bool on = config::diag_enabled();
    return on;
}

void diag_record_tick_at(DiagClock::time_point now, float work_ms, float interval_ms, float budget_ms) {
    if (!diag_recording_enabled()) return;
    auto g = guard(diag_stats());
    auto& s = stats_in(*g);
    if (!s.first_tick) s.first_tick = now;
    s.last_tick = now;
    ++s.ticks;
    uint32_t bin = 0;
    // Bins are half a millisecond wide: 3.2 ms doubles to 6.4 and goes to bin 6. Zero, negative
    // and NaN fail the comparison and stay in bin 0. The cap comes before the cast because
    // converting a float too large for the integer is undefined.
    if (const float doubled = work_ms * 2.0f; doubled > 0) bin = doubled >= 200.0f ? 200 : static_cast<uint32_t>(doubled);
    ++s.work_hist[bin];
    s.max_work_ms = max_nan(s.max_work_ms, work_ms);
    if (work_ms > budget_ms) ++s.over_budget;
    if (interval_ms > 1.5f * budget_ms) ++s.long_intervals;
    s.budget_ms = budget_ms;
}

void diag_record_tick(float work_ms, float interval_ms, float budget_ms) {
    // Tested here as well, so that the clock is not read when recording is off.
    if (!diag_recording_enabled()) return;
    diag_record_tick_at(DiagClock::now(), work_ms, interval_ms, budget_ms);
}

void diag_record_layer_sample(const std::string& name, std::string_view label, uint64_t count,
                              std::optional<std::pair<uint32_t, uint32_t>> size) {
    if (!diag_recording_enabled()) return;
    auto g = guard(diag_stats());
    auto& e = layer_stat_entry(stats_in(*g), name, label);
    e.frames += count;
    // A counted sample ends the note, which brings the layer back into snapshots.
    e.note.reset();
    if (size) e.size = size;
}

void diag_note_layer(const std::string& name, std::string_view label, std::string_view note) {
    if (!diag_recording_enabled()) return;
    auto g = guard(diag_stats());
    auto& e = layer_stat_entry(stats_in(*g), name, label);
    // The note explains why a layer has no count, so one that has already counted frames does not
    // take it. The layer is entered in the order either way.
    if (e.frames == 0) e.note = std::string(note);
}

void diag_record_frame_arrival_at(DiagClock::time_point now, const std::string& key, uint32_t width, uint32_t height) {
    if (!diag_recording_enabled()) return;
    const std::string label = short_peer_label(key);
    auto g = guard(diag_stats());
    auto& s = stats_in(*g);
    auto& e = layer_stat_entry(s, key, label);
    ++e.frames;
    e.note.reset();
    e.size = std::pair{width, height};
    // The first frame of a key has no predecessor and so no gap.
    if (!e.last_arrival) {
        e.last_arrival = now;
        return;
    }
    // An instant earlier than the last one counts as a gap of zero. The stored arrival still moves
    // back to it, and the next gap is measured from there.
    const auto d = now > *e.last_arrival ? now - *e.last_arrival : DiagClock::duration::zero();
    const float gap = std::chrono::duration<float, std::milli>(d).count();
    e.last_arrival = now;
    // Exactly 500 ms is already a stall.
    if (gap < 500.0f) return;
    ++e.stalls;
    e.max_gap_ms = max_nan(e.max_gap_ms, gap);
    if (s.stall_events.size() >= kStallEventCap) s.stall_events.erase(s.stall_events.begin());
    s.stall_events.push_back(StallEvent{label, gap});
}

void diag_record_frame_arrival(const std::string& key, uint32_t width, uint32_t height) {
    if (!diag_recording_enabled()) return;
    diag_record_frame_arrival_at(DiagClock::now(), key, width, height);
}

void diag_count_preview_frame() {
    if (!diag_recording_enabled()) return;
    auto g = guard(diag_stats());
    ++stats_in(*g).preview_frames;
}

void diag_count_present() {
    if (!diag_recording_enabled()) return;
    auto g = guard(diag_stats());
    ++stats_in(*g).presents;
}

// With 20 samples and q = 0.95 the rank is 19: if 19 of them lie in bin 6, the result is 7 * 0.5 =
// 3.5. The rank is at least 1, as a rank of 0 would be met by an empty first bin. The last bin is
// open-ended and reports 100 whatever the real time was.
float work_percentile(const std::array<uint32_t, kWorkBins>& hist, float q) {
    uint64_t total = 0;
    for (auto c : hist) total += c;
    if (total == 0) return 0;
    const auto rank = std::max<uint64_t>(1, static_cast<uint64_t>(std::ceil(static_cast<double>(total) * static_cast<double>(q))));
    uint64_t run = 0;
    for (size_t i = 0; i < kWorkBins; ++i) {
        run += hist[i];
        if (run >= rank) return i == kWorkBins - 1 ? 100.0f : static_cast<float>(i + 1) * 0.5f;
    }
    return 100.0f;
}

// Copies under the lock, so the result can be used without it. Layers with a note are left out
// because they have no meaningful count. The percentile covers everything since the last reset,
// and stays unset without ticks so that it differs from a real low value.
DiagSnapshot diag_snapshot() {
    auto g = guard(diag_stats());
    DiagSnapshot out;
    if (!*g) return out;
    const auto& s = **g;
    for (const auto& name : s.layer_order) {
        auto it = s.layers.find(name);
        if (it == s.layers.end() || it->second.note) continue;
        out.layers.push_back(LayerCount{name, it->second.label, it->second.frames});
    }
    if (s.ticks > 0) out.p95_ms = work_percentile(s.work_hist, 0.95f);
    out.first_tick = s.first_tick;
    out.ticks = s.ticks;
    return out;
}

std::vector<StallEvent> take_stall_events() {
    auto g = guard(diag_stats());
    if (!*g) return {};
    // Swapping in an empty list under the lock means that a stall is reported once and none is
    // lost between reading and clearing.
    return std::exchange((*g)->stall_events, {});
}

void diag_reset() {
    // The live receive counters and the previous window's copy go together, so the next session
    // does not compare against old totals.
    rtc::clear_recv_counters();
    reset_cell(prev_recv_counters());
    reset_cell(diag_stats());
    reset_cell(diag_load());
}

std::string_view bare_peer_id(std::string_view key) {
    if (key.size() >= 5 && key.starts_with("peer:")) key.remove_prefix(5);
    return key;
}

std::string short_peer_label(std::string_view key) {
    std::string_view rest = bare_peer_id(key);
    size_t end = 0;
    // Counts characters, not bytes: four kana take 12 bytes and are not cut in the middle. A
    // shorter id is used whole.
    for (int n = 0; n < 4 && end < rest.size(); ++n) end = utf8_advance(rest, end);
    return "peer:" + std::string(rest.substr(0, end));
}

std::vector<std::pair<std::string, RecvCounters>> recv_counters_now() {
    std::vector<std::pair<std::string, RecvCounters>> out;
    // The array order is fixed by the comment on RecvCounters; readers index it by position, with
    // keyframe_waits as the video stops.
    for (auto& [id, c] : rtc::recv_counters_snapshot())
        out.emplace_back(id, RecvCounters{c.lost, c.reordered, c.late_or_duplicate, c.keyframe_waits, c.dropped});
    return out;
}

}  // namespace mirun::app
