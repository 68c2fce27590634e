#pragma once
// The "diag-sampler" thread: while a room session runs it closes a window every ten seconds,
// folds its rates and load into DiagLoad and writes stall, disorder and load lines to the timeline.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/diag/perf.hpp"
#include "app/diag/session_log.hpp"
#include "app/diag/stats.hpp"
#include "base/locked.hpp"

namespace mirun::app {

// What the sampler reads of the shared state, kept alive by `owner`.
struct SamplerInputs {
    std::shared_ptr<const void> owner;
    const std::atomic<bool>* virtual_camera = nullptr;
    const std::atomic<bool>* session_active = nullptr;
    base::Locked<SessionLog>* session_log = nullptr;
};

struct RateRow {
    std::string name;
    std::string label;
    float per_second = 0;
};

std::vector<RateRow> diag_layer_rates(const DiagSnapshot& prev, const DiagSnapshot& cur, double seconds);
void diag_collect_sample(base::Locked<SessionLog>& log, const PerfSample& sample, const DiagSnapshot& cur,
                         const std::vector<RateRow>& rows, uint32_t n, bool debug,
                         const std::vector<std::pair<std::string, std::string>>& adapter_names);

// One sampler, stepped once a second by its thread (or by a test with its own clock).
class DiagSampler {
public:
    DiagSampler(SamplerInputs in, PerfQuery query,
                std::vector<std::pair<std::string, std::string>> adapter_names, bool debug);
    void step(DiagClock::time_point now);
    uint32_t window_number() const { return n_; }

private:
    SamplerInputs in_;
    PerfQuery query_;
    std::vector<std::pair<std::string, std::string>> adapter_names_;
    bool debug_;
    uint32_t own_pid_, cpus_;
    std::optional<std::pair<DiagSnapshot, DiagClock::time_point>> prev_;
    uint32_t n_ = 0;
};

// Starts the detached thread when recording is on; otherwise lets the inputs go.
void spawn_diag_sampler(SamplerInputs in);

}  // namespace mirun::app
