/*
 * Turns the running counters of /proc and the DRM sysfs files into percentages per program and per
 * adapter. A PerfQuery holds the previous readings: collect_perf_sample compares new ones with
 * them, so the first call yields no rates and a second one is needed. Its raw lists are then
 * joined with a process table from snapshot_processes, and build_perf_sample has cpu_by_process
 * and gpu_usage sum them under the names that process_label gives. CPU time and process id are
 * separate lists tied together by instance name, so both must use the same name.
 */
#include "app/diag/perf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <sstream>

#include "base/log.hpp"
#include "base/numbers.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::diag::perf";

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // tolower is undefined for negative values, so each char goes through unsigned char first.
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// The web view's helper processes: what the program starts to show its pages.
bool is_web_view_process(std::string_view name) {
    // The Windows name is compared without regard to case, the WebKit ones exactly. Those are
    // longer than 15 bytes, so they match only in a table taken with full names.
    return ascii_iequal(name, "msedgewebview2.exe") || name == "WebKitWebProcess" || name == "WebKitNetworkProcess" ||
           name == "WebKitGPUProcess";
}

struct ProcStat {
    std::string comm;
    uint32_t ppid = 0;
    uint64_t ticks = 0;
};

// /proc/<pid>/stat: "pid (comm) state ppid ... utime stime ..."; comm may itself hold ") ".
std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    auto open = text.find('(');
    // Searching from the end finds the true close: "42 (a) b) S 7 ..." gives the name "a) b".
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat out;
    out.comm = std::string(text.substr(open + 1, close - open - 1));
    std::istringstream rest{std::string(text.substr(close + 1))};
    std::vector<std::string> f;
    // Fields are counted from behind the name: f[0] is the state, f[1] the parent, f[11] and f[12]
    // user and system time. Reading stops at 13, and a shorter line is rejected.
    for (std::string w; rest >> w && f.size() < 13;) f.push_back(w);
    if (f.size() < 13) return std::nullopt;
    auto ppid = base::parse_unsigned<uint32_t>(f[1], 10);
    auto ut = base::parse_unsigned<uint64_t>(f[11], 10), st = base::parse_unsigned<uint64_t>(f[12], 10);
    if (!ppid || !ut || !st) return std::nullopt;
    out.ppid = *ppid;
    out.ticks = *ut + *st;
    return out;
}

// Gives total and idle time summed over all processors, or nothing if the line is missing or has
// fewer than eight numbers.
std::optional<std::pair<uint64_t, uint64_t>> read_cpu_jiffies(const platform::system::SystemInfo& sys) {
    auto text = sys.read_file("/proc/stat");
    // The blank matters: "cpu " is the line for the whole machine, "cpu0" that of one processor.
    if (!text || !text->starts_with("cpu ")) return std::nullopt;
    std::istringstream line{text->substr(4, text->find('\n') - 4)};
    // The eight are user, nice, system, idle, iowait, irq, softirq and steal. The guest times
    // after them are left out because user and nice already contain them.
    uint64_t v[8] = {};
    for (auto& x : v)
        if (!(line >> x)) return std::nullopt;
    uint64_t total = 0;
    for (auto x : v) total += x;
    // Waiting for I/O counts as idle.
    return std::pair{total, v[3] + v[4]};
}

std::vector<uint32_t> list_pids(const platform::system::SystemInfo& sys) {
    std::vector<uint32_t> out;
    // Entries of /proc that are not plain numbers are no processes. The sort makes the "#n"
    // numbering in collect_perf_sample follow the pids.
    for (const auto& n : sys.list_dir("/proc"))
        if (auto pid = base::parse_unsigned<uint32_t>(n, 10); pid && !n.starts_with('+')) out.push_back(*pid);
    std::sort(out.begin(), out.end());
    return out;
}

// One fixed form, eight upper-case digits per half, so that the text can serve as a key: 0 and
// 0xc2f4 give "0x00000000_0x0000C2F4".
std::string luid_text(uint32_t high, uint32_t low) { return fmt::format("0x{:08X}_0x{:08X}", high, low); }

// The DRM cards that report a busy percentage, as whole-adapter samples.
std::optional<std::vector<GpuEngineSample>> read_gpu_busy(const platform::system::SystemInfo& sys) {
    // Stays empty until a card gives a value, so "no counter" differs from "0 percent".
    std::optional<std::vector<GpuEngineSample>> out;
    for (const auto& card : sys.list_dir("/sys/class/drm")) {
        // Names such as "card0-HDMI-A-1" are connectors of a card, not cards.
        if (!card.starts_with("card") || card.find('-') != std::string::npos) continue;
        auto index = base::parse_unsigned<uint32_t>(std::string_view(card).substr(4), 10);
        if (!index) continue;
        auto text = sys.read_file("/sys/class/drm/" + card + "/device/gpu_busy_percent");
        if (!text) continue;
        double v = 0;
        auto t = std::string_view(*text);
        while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
        auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
        // from_chars also accepts "nan" and "inf", which would spoil the sums and the sorting
        // later.
        if (ec != std::errc() || !std::isfinite(v)) continue;
        if (!out) out.emplace();
        // The card number stands in for a LUID: card1 becomes 0x00000000_0x00000001. Pid 0 keeps
        // the value out of the per-process sums.
        out->push_back(GpuEngineSample{luid_text(0, *index), "3D", 0, v});
    }
    return out;
}

// Highest percentage first; equal ones go by label, so the order does not change from run to run.
bool by_percent_then_label(double pa, const std::string& la, double pb, const std::string& lb) {
    if (pa != pb) return pa > pb;
    return la < lb;
}

}  // namespace

std::optional<PerfQuery> open_perf_query(std::shared_ptr<const platform::system::SystemInfo> sys) {
    // This reading only tests access and is not kept, so the first collection still has nothing to
    // compare with.
    if (!read_cpu_jiffies(*sys)) {
        base::log::warn(kTarget, "diag: /proc/stat を読めない（CPU カウンタなし）");
        return std::nullopt;
    }
    return PerfQuery(std::move(sys));
}

std::optional<RawPerfSample> collect_perf_sample(PerfQuery& q) {
    const auto& sys = *q.sys_;
    auto cpu = read_cpu_jiffies(sys);
    if (!cpu) {
        base::log::warn(kTarget, "diag: /proc/stat の読み取りに失敗");
        return std::nullopt;
    }
    RawPerfSample out;
    double wall_ticks = 0;  // ticks of one processor that passed since the previous collection
    // The total must have grown, as it is the divisor. With 8 processors, a total up by 800 and
    // idle up by 600 give 25% load and 100 ticks of wall time.
    if (q.prev_cpu_ && cpu->first > q.prev_cpu_->first) {
        const double dt = static_cast<double>(cpu->first - q.prev_cpu_->first);
        // The kernel's iowait count can go down; a falling idle time counts as no idle time
        // instead of wrapping round to a huge number.
        const double di = static_cast<double>(cpu->second >= q.prev_cpu_->second ? cpu->second - q.prev_cpu_->second : 0);
        out.cpu_total = 100.0 * (dt - di) / dt;
        wall_ticks = dt / std::max<uint32_t>(1, sys.logical_cpu_count());
    }
    q.prev_cpu_ = cpu;

    std::unordered_map<uint32_t, uint64_t> ticks;
    std::unordered_map<std::string, uint32_t> seen;
    for (uint32_t pid : list_pids(sys)) {
        auto text = sys.read_file(fmt::format("/proc/{}/stat", pid));
        if (!text) continue;
        auto st = parse_proc_stat(*text);
        if (!st) continue;
        // Stored before the check below, so a process seen for the first time is skipped now but
        // has a baseline for the next collection.
        ticks[pid] = st->ticks;
        auto prev = q.prev_ticks_.find(pid);
        if (wall_ticks <= 0 || prev == q.prev_ticks_.end()) continue;
        // Processes of one name become "name", "name#1", "name#2". Only those with a rate are
        // counted, so a number can belong to another process next time.
        const uint32_t n = seen[st->comm]++;
        std::string instance = n == 0 ? st->comm : fmt::format("{}#{}", st->comm, n);
        // Fewer ticks than before means the pid has passed to a new process; that counts as 0.
        const double used = static_cast<double>(st->ticks >= prev->second ? st->ticks - prev->second : 0);
        // Percent of one processor: 50 ticks used in 100 gives 50, and a process with several busy
        // threads can exceed 100.
        out.process_time.emplace_back(instance, 100.0 * used / wall_ticks);
        out.process_id.emplace_back(std::move(instance), static_cast<double>(pid));
    }
    // Replacing the whole map also forgets the processes that have ended.
    q.prev_ticks_ = std::move(ticks);
    out.gpu_engines = read_gpu_busy(sys);
    return out;
}

ProcessTable snapshot_processes(const platform::system::SystemInfo& sys, bool full_names) {
    ProcessTable table;
    for (uint32_t pid : list_pids(sys)) {
        auto text = sys.read_file(fmt::format("/proc/{}/stat", pid));
        if (!text) continue;
        auto st = parse_proc_stat(*text);
        if (!st) continue;
        // comm is cut to 15 bytes; the program's own first argument names it in full.
        std::string name = st->comm;
        // The arguments are separated by zero bytes, so the first ends at the first of them. An
        // empty command line, as kernel threads have, leaves the short name.
        if (auto cmd = full_names ? sys.read_file(fmt::format("/proc/{}/cmdline", pid)) : std::nullopt; cmd && !cmd->empty()) {
            std::string argv0 = cmd->substr(0, cmd->find('\0'));
            auto slash = argv0.rfind('/');
            if (slash != std::string::npos) argv0.erase(0, slash + 1);
            // The argument is taken only if it extends the kernel's name: "WebKitNetworkPr"
            // becomes "WebKitNetworkProcess", but a script run by python3 keeps its own name.
            if (!argv0.empty() && argv0.starts_with(st->comm)) name = argv0;
        }
        table[pid] = ProcessEntry{std::move(name), st->ppid};
    }
    return table;
}

// Splits a Windows counter instance such as
// "pid_1234_luid_0x00000000_0x0000C2F4_phys_0_eng_0_engtype_3D" into pid 1234, the LUID and "3D".
// The markers must come in this order; any missing or malformed piece gives nothing.
std::optional<GpuEngineSample> parse_gpu_engine_instance(std::string_view name, double value) {
    if (name.size() <= 3 || !name.starts_with("pid_")) return std::nullopt;
    std::string_view rest = name.substr(4);
    auto l = rest.find("_luid_");
    if (l == std::string_view::npos) return std::nullopt;
    auto pid = base::parse_unsigned<uint32_t>(rest.substr(0, l), 10);
    if (!pid) return std::nullopt;
    std::string_view tail = rest.substr(l + 6);
    auto ph = tail.find("_phys_");
    if (ph == std::string_view::npos) return std::nullopt;
    std::string_view luid = tail.substr(0, ph);
    auto us = luid.find('_');
    // Exactly one underscore may divide the LUID into its high and low half.
    if (us == std::string_view::npos || luid.find('_', us + 1) != std::string_view::npos) return std::nullopt;
    std::optional<uint32_t> halves[2];
    std::string_view pieces[2] = {luid.substr(0, us), luid.substr(us + 1)};
    for (int i = 0; i < 2; ++i) {
        if (pieces[i].size() < 2 || !pieces[i].starts_with("0x")) return std::nullopt;
        halves[i] = base::parse_unsigned<uint32_t>(pieces[i].substr(2), 16);
        if (!halves[i]) return std::nullopt;
    }
    std::string_view after = tail.substr(ph + 6);
    auto et = after.find("_engtype_");
    if (et == std::string_view::npos) return std::nullopt;
    std::string_view engine = after.substr(et + 9);
    if (engine.empty()) return std::nullopt;
    // Rebuilding the text from the numbers makes differently written LUIDs of one adapter share a
    // key.
    return GpuEngineSample{luid_text(*halves[0], *halves[1]), std::string(engine), *pid, value};
}

// The name under which usage is summed; processes with the same label merge. A pid that is not in
// the table, perhaps started after the snapshot, shows as "pid1234".
std::string process_label(const ProcessTable& table, uint32_t pid, uint32_t own_pid) {
    if (pid == own_pid) return "mirun-app";
    auto it = table.find(pid);
    if (it == table.end()) return fmt::format("pid{}", pid);
    const std::string& name = it->second.exe_name;
    if (is_web_view_process(name)) {
        uint32_t current = pid;
        // Climbs the parents, since a helper may be started by another helper. The limit of 64
        // steps ends the climb if reused pids form a loop; a web view of another program keeps its
        // own name.
        for (int i = 0; i < 64; ++i) {
            auto e = table.find(current);
            if (e == table.end()) break;
            uint32_t parent = e->second.parent_pid;
            if (parent == own_pid) return "MirunのWebView2";
            if (parent == 0 || parent == current) break;
            current = parent;
        }
    }
    if (name.size() >= 4 && ascii_iequal(std::string_view(name).substr(name.size() - 4), ".exe"))
        return name.substr(0, name.size() - 4);
    return name;
}

std::vector<LabelPercent> cpu_by_process(const std::vector<std::pair<std::string, double>>& process_time,
                                         const std::vector<std::pair<std::string, double>>& process_id,
                                         const ProcessTable& table, uint32_t own_pid, uint32_t cpus) {
    std::unordered_map<std::string, double> pid_by_instance;
    // Keyed by the full instance name, "#n" included, because that is what tells two processes of
    // one name apart.
    for (const auto& [n, v] : process_id) pid_by_instance[n] = v;
    std::map<std::string, double> sums;
    for (const auto& [name, value] : process_time) {
        std::string_view base = std::string_view(name).substr(0, name.find('#'));
        // The idle and total entries of the Windows counters are no programs and would dwarf the
        // rest.
        if (ascii_iequal(base, "idle") || ascii_iequal(base, "_total")) continue;
        auto it = pid_by_instance.find(name);
        // Written as a negation so that NaN is refused along with pid 0. The cap below keeps the
        // conversion to 32 bits defined.
        if (it == pid_by_instance.end() || !(it->second >= 1)) continue;
        const auto pid = static_cast<uint32_t>(std::min(it->second, 4294967295.0));
        // From percent of one processor to percent of the machine: 200 on 8 processors is 25.
        const double percent = std::max(0.0, value / std::max<uint32_t>(1, cpus));
        sums[process_label(table, pid, own_pid)] += percent;
    }
    std::vector<LabelPercent> out;
    for (auto& [l, p] : sums) out.push_back({l, p});
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return by_percent_then_label(a.percent, a.label, b.percent, b.label); });
    return out;
}

GpuUsage gpu_usage(const std::vector<GpuEngineSample>& engines, const ProcessTable& table, uint32_t own_pid) {
    std::map<std::pair<std::string, std::string>, double> engine_sums;
    std::map<std::tuple<std::string, uint32_t, std::string>, double> process_sums;
    for (const auto& e : engines) {
        // Adds up all processes on one engine type of one adapter. Whole-adapter samples with pid
        // 0 count here but not per process.
        engine_sums[{e.luid, e.engine_type}] += e.utilization;
        if (e.pid != 0) process_sums[{e.luid, e.pid, e.engine_type}] += e.utilization;
    }
    std::map<std::string, double> adapter_load;
    for (const auto& [k, v] : engine_sums) {
        auto [it, fresh] = adapter_load.try_emplace(k.first, 0.0);
        // Engine types work side by side, so an adapter is as busy as its busiest one: 3D at 30 +
        // 20 and video at 40 give 50, not 90.
        it->second = std::max(it->second, v);
    }
    struct Busiest {
        // Below zero, so that a process at 0 percent still records its adapter.
        double value = -1;
        std::string luid;
    };
    std::map<uint32_t, Busiest> busiest;
    for (const auto& [k, v] : process_sums) {
        auto& b = busiest[std::get<1>(k)];
        const auto& luid = std::get<0>(k);
        // A process is represented by its highest single engine; on a tie the lower LUID text
        // wins.
        if (v > b.value || (v == b.value && luid < b.luid)) b = {v, luid};
    }
    GpuUsage out;
    for (const auto& [luid, v] : adapter_load) out.adapters.emplace_back(luid, std::clamp(v, 0.0, 100.0));
    struct Proc {
        std::string luid;
        double value;
        uint32_t pid;
    };
    std::vector<Proc> procs;
    for (const auto& [pid, b] : busiest) procs.push_back({b.luid, std::clamp(b.value, 0.0, 100.0), pid});
    // Busiest first, then lowest pid, which settles whose adapter a label takes below when values
    // are equal.
    std::stable_sort(procs.begin(), procs.end(), [](const Proc& a, const Proc& b) {
        return a.value != b.value ? a.value > b.value : a.pid < b.pid;
    });
    struct Agg {
        double sum = 0, max = -1;
        std::string luid;
    };
    std::map<std::string, Agg> labels;
    for (const auto& p : procs) {
        auto& a = labels[process_label(table, p.pid, own_pid)];
        a.sum += p.value;
        // A label names the adapter of its busiest process, though its percentage is the sum over
        // all of them.
        if (p.value > a.max) {
            a.max = p.value;
            a.luid = p.luid;
        }
    }
    // Processes of one label can add up past 100, for example 70 + 60, so the sum is capped.
    for (auto& [l, a] : labels) out.by_process.push_back({l, std::min(a.sum, 100.0), a.luid});
    std::stable_sort(out.by_process.begin(), out.by_process.end(), [](const auto& a, const auto& b) {
        return by_percent_then_label(a.percent, a.label, b.percent, b.label);
    });
    return out;
}

// `cpus` should be the processor count of the machine the sample came from, since it scales the
// shares. A missing GPU reading or CPU total stays missing and does not become 0.
PerfSample build_perf_sample(RawPerfSample raw, const ProcessTable& table, uint32_t own_pid, uint32_t cpus) {
    PerfSample out;
    if (raw.gpu_engines) out.gpu = gpu_usage(*raw.gpu_engines, table, own_pid);
    out.cpu_by_process = cpu_by_process(raw.process_time, raw.process_id, table, own_pid, cpus);
    if (raw.cpu_total) out.cpu_total = std::clamp(*raw.cpu_total, 0.0, 100.0);
    return out;
}

}  // namespace mirun::app
