#include "app/diag/sampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/config/config.hpp"
#include "app/diag/pc_summary.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::diag";

template <class T>
T max_nan(T a, T b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::max(a, b);
}
template <class T>
T min_nan(T a, T b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return std::min(a, b);
}

std::string adapter_name(const std::vector<std::pair<std::string, std::string>>& names, const std::string& luid) {
    for (const auto& [l, n] : names)
        if (l == luid) return n;
    return luid;
}

void to_timeline(base::Locked<SessionLog>& log, const std::string& line) {
    base::log::info(kTarget, "診断タイムライン {}", line);
    push_timeline(*log.lock_ignoring_poison(), line);
}

void fold_load(const PerfSample& sample, const std::vector<RateRow>& rows) {
    auto g = diag_load().lock_ignoring_poison();
    if (!*g) g->emplace();
    auto& d = **g;
    ++d.windows;
    if (sample.gpu) {
        ++d.gpu_windows;
        for (const auto& [luid, percent] : sample.gpu->adapters) {
            auto it = std::find_if(d.gpu_adapters.begin(), d.gpu_adapters.end(), [&](const auto& a) { return a.luid == luid; });
            if (it == d.gpu_adapters.end()) it = d.gpu_adapters.insert(d.gpu_adapters.end(), AdapterLoad{luid, 0, 0});
            it->sum += percent;
            it->max = max_nan(it->max, percent);
        }
        double s = 0;
        for (const auto& p : sample.gpu->by_process) s += p.percent;
        if (s > d.gpu_peak_sum || d.gpu_peak.empty()) {
            d.gpu_peak_sum = s;
            d.gpu_peak.clear();
            for (const auto& p : sample.gpu->by_process) d.gpu_peak.push_back(GpuProcessLoad{p.label, p.percent, p.luid});
        }
    }
    if (sample.cpu_total) {
        ++d.cpu_total_windows;
        d.cpu_total_sum += *sample.cpu_total;
        d.cpu_total_max = max_nan(d.cpu_total_max, *sample.cpu_total);
    }
    for (const auto& p : sample.cpu_by_process) d.cpu_by_process[p.label] += p.percent;
    for (const auto& r : rows) {
        auto [it, fresh] = d.rate_range.try_emplace(r.name, r.per_second, r.per_second);
        it->second.first = min_nan(it->second.first, r.per_second);
        it->second.second = max_nan(it->second.second, r.per_second);
    }
}

}  // namespace

std::vector<RateRow> diag_layer_rates(const DiagSnapshot& prev, const DiagSnapshot& cur, double seconds) {
    std::vector<RateRow> out;
    if (!(seconds > 0) || !prev.first_tick || !cur.first_tick || *prev.first_tick != *cur.first_tick ||
        cur.ticks < prev.ticks)
        return out;
    out.push_back({kOutRateRow, "出力", static_cast<float>(static_cast<double>(cur.ticks - prev.ticks) / seconds)});
    for (const auto& l : cur.layers) {
        auto p = std::find_if(prev.layers.begin(), prev.layers.end(), [&](const auto& x) { return x.name == l.name; });
        if (p == prev.layers.end() || l.frames < p->frames) continue;
        out.push_back({l.name, l.label, static_cast<float>(static_cast<double>(l.frames - p->frames) / seconds)});
    }
    return out;
}

void diag_collect_sample(base::Locked<SessionLog>& log, const PerfSample& sample, const DiagSnapshot& cur,
                         const std::vector<RateRow>& rows, uint32_t n, bool debug,
                         const std::vector<std::pair<std::string, std::string>>& adapter_names) {
    fold_load(sample, rows);

    std::string gpu = "GPU 不明";
    if (sample.gpu && !sample.gpu->adapters.empty()) {
        std::vector<std::string> parts;
        for (const auto& [luid, p] : sample.gpu->adapters) parts.push_back(fmt::format("{} {:.0f}%", adapter_name(adapter_names, luid), p));
        gpu = fmt::format("GPU {}", fmt::join(parts, " "));
    }
    std::string cpu = sample.cpu_total ? fmt::format("CPU {:.0f}%", *sample.cpu_total) : "CPU 不明";
    std::string out = "出力 不明";
    if (!rows.empty() && rows[0].name == kOutRateRow)
        out = cur.p95_ms ? fmt::format("出力 {:.1f}fps p95 {:.1f}ms", rows[0].per_second, *cur.p95_ms)
                         : fmt::format("出力 {:.1f}fps", rows[0].per_second);
    std::string load = fmt::format("負荷: {} / {} / {}", gpu, cpu, out);
    for (size_t i = 1; i < rows.size(); ++i) load += fmt::format(" / {} {:.1f}fps", rows[i].label, rows[i].per_second);
    if (debug) base::log::info(kTarget, "diag sample: n={} {}", n, load);

    struct Group {
        std::string label;
        uint32_t count = 0;
        float longest = 0;
    };
    std::vector<Group> groups;
    for (const auto& e : take_stall_events()) {
        auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.label == e.label; });
        if (it == groups.end()) it = groups.insert(groups.end(), Group{e.label, 0, e.gap_ms});
        ++it->count;
        it->longest = max_nan(it->longest, e.gap_ms);
    }
    for (const auto& g : groups)
        to_timeline(log, fmt::format("受信停止 {} {}回 最長{:.1f}秒（0.5秒以上フレームが来なかった）", g.label, g.count,
                                     g.longest / 1000.0f));

    auto now_counters = recv_counters_now();
    std::vector<std::pair<std::string, std::string>> disorder;
    {
        auto g = prev_recv_counters().lock_ignoring_poison();
        if (!*g) g->emplace();
        auto& prev = **g;
        for (const auto& [id, c] : now_counters) {
            RecvCounters before{};
            if (auto it = prev.find(id); it != prev.end()) before = it->second;
            if (c[3] <= before[3]) continue;
            auto delta = [&](int i) { return c[i] > before[i] ? c[i] - before[i] : 0; };
            disorder.emplace_back(id, fmt::format("受信乱れ {} 欠落{} 映像を止めた{}回（直近10秒）",
                                                  short_peer_label("peer:" + id), delta(0), delta(3)));
        }
        prev.clear();
        for (const auto& [id, c] : now_counters) prev[id] = c;
    }
    std::sort(disorder.begin(), disorder.end());
    for (const auto& [id, line] : disorder) to_timeline(log, line);

    if (n % 6 == 0) to_timeline(log, load);
}

DiagSampler::DiagSampler(SamplerInputs in, PerfQuery query, std::vector<std::pair<std::string, std::string>> adapter_names,
                         bool debug)
    : in_(std::move(in)),
      query_(std::move(query)),
      adapter_names_(std::move(adapter_names)),
      debug_(debug),
      own_pid_(query_.system().own_pid()),
      cpus_(query_.system().logical_cpu_count()) {}

void DiagSampler::step(DiagClock::time_point now) {
    if (!in_.session_active->load()) {
        prev_.reset();
        n_ = 0;
        return;
    }
    if (!prev_) {
        (void)collect_perf_sample(query_);
        prev_.emplace(diag_snapshot(), now);
        return;
    }
    if (now < prev_->second || now - prev_->second < std::chrono::seconds(10)) return;
    const double seconds = std::chrono::duration<double>(now - prev_->second).count();
    auto cur = diag_snapshot();
    auto rows = diag_layer_rates(prev_->first, cur, seconds);
    if (auto raw = collect_perf_sample(query_)) {
        auto table = snapshot_processes(query_.system());
        auto sample = build_perf_sample(std::move(*raw), table, own_pid_, cpus_);
        ++n_;
        diag_collect_sample(*in_.session_log, sample, cur, rows, n_, debug_, adapter_names_);
    }
    prev_.emplace(std::move(cur), now);
}

void spawn_diag_sampler(SamplerInputs in) {
    if (!diag_recording_enabled()) return;
    auto t = base::spawn_thread("diag-sampler", [in = std::move(in)]() mutable {
        auto query = open_perf_query(platform::system::linux_system());
        if (!query) return;
        DiagSampler sampler(in, std::move(*query), gpu_adapter_names(), config::diag_debug_enabled());
        for (;;) {
            vcam_state().store(in.virtual_camera->load() ? 2 : 1);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            sampler.step(DiagClock::now());
        }
    });
    if (t) t->detach();
    else base::log::warn(kTarget, "diag: sampler thread spawn failed: {}", t.error());
}

}  // namespace mirun::app
