#pragma once
// Performance counters: the machine's CPU total, CPU per process and GPU load per adapter (and per
// process where the kernel says), condensed per window into one PerfSample with readable labels.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/system/system.hpp"

namespace mirun::app {

struct GpuEngineSample {
    std::string luid;
    std::string engine_type;
    uint32_t pid = 0;  // 0: the adapter as a whole, no process
    double utilization = 0;
};

struct ProcessEntry {
    std::string exe_name;
    uint32_t parent_pid = 0;
};
using ProcessTable = std::unordered_map<uint32_t, ProcessEntry>;

// One collection: counter value lists keyed by instance name ("name", "name#1", ...).
struct RawPerfSample {
    std::optional<double> cpu_total;
    std::vector<std::pair<std::string, double>> process_time;  // percent of one processor
    std::vector<std::pair<std::string, double>> process_id;
    std::optional<std::vector<GpuEngineSample>> gpu_engines;
};

struct LabelPercent {
    std::string label;
    double percent = 0;
    bool operator==(const LabelPercent&) const = default;
};
struct GpuProcessEntry {
    std::string label;
    double percent = 0;
    std::string luid;
    bool operator==(const GpuProcessEntry&) const = default;
};
struct GpuUsage {
    std::vector<std::pair<std::string, double>> adapters;  // by LUID text
    std::vector<GpuProcessEntry> by_process;
};
struct PerfSample {
    std::optional<double> cpu_total;
    std::vector<LabelPercent> cpu_by_process;
    std::optional<GpuUsage> gpu;
};

// The open counters: the previous readings each rate is measured against.
class PerfQuery {
public:
    explicit PerfQuery(std::shared_ptr<const platform::system::SystemInfo> sys) : sys_(std::move(sys)) {}
    const platform::system::SystemInfo& system() const { return *sys_; }

private:
    friend std::optional<RawPerfSample> collect_perf_sample(PerfQuery&);
    std::shared_ptr<const platform::system::SystemInfo> sys_;
    std::optional<std::pair<uint64_t, uint64_t>> prev_cpu_;  // total and idle jiffies
    std::unordered_map<uint32_t, uint64_t> prev_ticks_;
};

// Nothing when the processor counters cannot be read at all.
std::optional<PerfQuery> open_perf_query(std::shared_ptr<const platform::system::SystemInfo> sys);
// Rates since the previous collection (the first one primes them); nothing when /proc/stat fails.
std::optional<RawPerfSample> collect_perf_sample(PerfQuery& q);
// `full_names`: names longer than the kernel's 15-byte process name, from each command line.
ProcessTable snapshot_processes(const platform::system::SystemInfo& sys, bool full_names = true);

std::optional<GpuEngineSample> parse_gpu_engine_instance(std::string_view name, double value);
std::string process_label(const ProcessTable& table, uint32_t pid, uint32_t own_pid);
std::vector<LabelPercent> cpu_by_process(const std::vector<std::pair<std::string, double>>& process_time,
                                         const std::vector<std::pair<std::string, double>>& process_id,
                                         const ProcessTable& table, uint32_t own_pid, uint32_t cpus);
GpuUsage gpu_usage(const std::vector<GpuEngineSample>& engines, const ProcessTable& table, uint32_t own_pid);
PerfSample build_perf_sample(RawPerfSample raw, const ProcessTable& table, uint32_t own_pid, uint32_t cpus);

}  // namespace mirun::app
