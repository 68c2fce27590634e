#pragma once
// The diagnostic report: at most 40 lines of at most 300 characters, "[診断 v1]" first, with the
// PC summary, the session's load, how smoothly the program composed and received, and OBS.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/diag/obs_check.hpp"
#include "app/diag/stats.hpp"

namespace mirun::app {

using AdapterNames = std::vector<std::pair<std::string, std::string>>;

struct LoadSection {
    std::vector<std::string> lines;
    std::optional<std::string> cpu_suffix;
};

LoadSection diag_load_section(const DiagLoad& load, const AdapterNames& names);
std::vector<std::string> diag_performance_section(const DiagStats& stats,
                                                  const std::map<std::string, std::pair<float, float>>& rate_range,
                                                  const std::map<std::string, RecvCounters>& counters);

// Where the report's facts come from; the defaults read this machine.
struct ReportSources {
    std::function<std::vector<std::string>()> pc_summary;
    std::function<const AdapterNames&()> adapter_names;
    std::function<std::vector<std::string>(VcamSetting)> obs_check;
    std::function<std::vector<std::pair<std::string, RecvCounters>>()> recv_counters;
};
ReportSources machine_report_sources();

// Empty when MIRUN_DIAG is "0".
std::vector<std::string> build_diag_report(const ReportSources& sources);
std::vector<std::string> build_diag_report();
std::string insert_diag_block(std::string_view log, const std::vector<std::string>& lines);
// The rendered session log with the report placed before its timeline; each line is also logged.
std::string build_full_diag_report(std::string_view log);

}  // namespace mirun::app
