#include "app/diag/report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/config/config.hpp"
#include "app/diag/pc_summary.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::diag";
constexpr size_t kMaxLines = 40;
constexpr size_t kMaxLineChars = 300;

std::string name_of(const AdapterNames& names, const std::string& luid) {
    for (const auto& [l, n] : names)
        if (l == luid) return n;
    return luid;
}

size_t position_of(const AdapterNames& names, const std::string& luid) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i].first == luid) return i;
    return names.size();
}

std::string first_code_points(const std::string& s, size_t n) {
    size_t i = 0;
    for (size_t count = 0; i < s.size() && count < n; ++count) {
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s.substr(0, i);
}

}  // namespace

LoadSection diag_load_section(const DiagLoad& d, const AdapterNames& names) {
    LoadSection out;
    if (d.windows == 0) {
        out.lines.emplace_back("GPU使用率: 不明（入室10秒未満）");
        return out;
    }
    if (d.cpu_total_windows > 0)
        out.cpu_suffix = fmt::format(" / 使用率 平均{:.0f}% 最大{:.0f}%", d.cpu_total_sum / d.cpu_total_windows, d.cpu_total_max);
    if (d.gpu_windows == 0) {
        out.lines.emplace_back("GPU使用率: 不明（PDHのGPUカウンタを取得できない）");
    } else {
        std::vector<AdapterLoad> shown;
        for (const auto& a : d.gpu_adapters)
            if (a.max > 0 || position_of(names, a.luid) < names.size()) shown.push_back(a);
        std::stable_sort(shown.begin(), shown.end(), [&](const AdapterLoad& a, const AdapterLoad& b) {
            auto pa = position_of(names, a.luid), pb = position_of(names, b.luid);
            return pa != pb ? pa < pb : a.luid < b.luid;
        });
        std::vector<std::string> parts;
        for (const auto& a : shown)
            parts.push_back(fmt::format("{} 平均{:.0f}% 最大{:.0f}%", name_of(names, a.luid), a.sum / d.gpu_windows, a.max));
        out.lines.push_back(parts.empty() ? "GPU使用率(10秒窓): アダプタ情報なし"
                                          : fmt::format("GPU使用率(10秒窓): {}", fmt::join(parts, " / ")));
        static const std::set<std::string> watched{"obs64", "mirun-app", "VTubeStudio", "VTube Studio", "MirunのWebView2"};
        std::vector<const GpuProcessLoad*> taken;
        for (size_t i = 0; i < d.gpu_peak.size(); ++i) {
            const auto& e = d.gpu_peak[i];
            const bool already = std::any_of(taken.begin(), taken.end(), [&](auto* t) { return t->label == e.label; });
            if (i < 5 || (watched.contains(e.label) && !already)) taken.push_back(&e);
        }
        std::vector<std::string> peak;
        for (auto* e : taken) peak.push_back(fmt::format("{} {:.0f}%@{}", e->label, e->percent, name_of(names, e->luid)));
        out.lines.push_back(peak.empty() ? "ピーク時の上位(GPU): なし" : fmt::format("ピーク時の上位(GPU): {}", fmt::join(peak, " / ")));
    }
    if (d.cpu_total_windows == 0 && d.cpu_by_process.empty()) {
        out.lines.emplace_back("平均の上位(CPU): 不明（PDHのCPUカウンタを取得できない）");
    } else {
        std::vector<std::pair<std::string, double>> avg;
        for (const auto& [l, s] : d.cpu_by_process)
            if (s / d.windows >= 0.5) avg.emplace_back(l, s / d.windows);
        std::stable_sort(avg.begin(), avg.end(), [](const auto& a, const auto& b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        if (avg.size() > 5) avg.resize(5);
        std::vector<std::string> parts;
        for (const auto& [l, a] : avg) parts.push_back(fmt::format("{} {:.0f}%", l, a));
        out.lines.push_back(parts.empty() ? "平均の上位(CPU): なし（すべて0.5%未満）"
                                          : fmt::format("平均の上位(CPU): {}", fmt::join(parts, " / ")));
    }
    return out;
}

std::vector<std::string> diag_performance_section(const DiagStats& s,
                                                  const std::map<std::string, std::pair<float, float>>& rate_range,
                                                  const std::map<std::string, RecvCounters>& counters) {
    float span = 0;
    if (s.first_tick && s.last_tick && *s.last_tick > *s.first_tick)
        span = std::chrono::duration<float>(*s.last_tick - *s.first_tick).count();
    if (!s.first_tick || !s.last_tick || s.ticks < 2 || span < 1.0f)
        return {"Mirun合成: 不明（入室中の合成が 1 秒未満）", "プレビュー: 不明（入室中の合成が 1 秒未満）",
                "到着: 不明（入室中の合成が 1 秒未満）"};
    const float configured = s.budget_ms > 0 ? 1000.0f / s.budget_ms : 0.0f;
    const float measured = static_cast<float>(s.ticks) / span;
    std::string minimum;
    if (auto it = rate_range.find(kOutRateRow); it != rate_range.end()) minimum = fmt::format(" 最低{:.1f}(10秒窓)", it->second.first);
    std::vector<std::string> out;
    out.push_back(fmt::format(
        "Mirun合成: 出力設定 {:.0f}fps / 実測 平均{:.1f}{} / 作業時間 p50 {:.1f}ms p95 {:.1f}ms 最大 {:.1f}ms / 予算超過 {} / "
        "間隔1.5倍超 {} / tick {} / {}",
        configured, measured, minimum, work_percentile(s.work_hist, 0.5f), work_percentile(s.work_hist, 0.95f), s.max_work_ms,
        s.over_budget, s.long_intervals, s.ticks,
        s.presents ? fmt::format("配信モード=ON(presents {})", s.presents) : std::string("配信モード=OFF")));
    out.push_back(fmt::format("プレビュー: 実測 平均{:.1f}fps", static_cast<float>(s.preview_frames) / span));
    std::vector<std::string> entries;
    for (const auto& name : s.layer_order) {
        auto it = s.layers.find(name);
        if (it == s.layers.end()) continue;
        const auto& l = it->second;
        if (l.note) {
            entries.push_back(fmt::format("{} 不明（{}）", l.label, *l.note));
            continue;
        }
        const float rate = static_cast<float>(l.frames) / span;
        std::string e;
        if (auto r = rate_range.find(name); r != rate_range.end())
            e = fmt::format("{} 平均{:.1f} 最低{:.1f} 最大{:.1f}fps", l.label, rate, r->second.first, r->second.second);
        else
            e = fmt::format("{} 平均{:.1f}fps", l.label, rate);
        if (l.size) e += fmt::format(" {}x{}", l.size->first, l.size->second);
        if (l.label.size() >= 5 && l.label.starts_with("peer:")) {
            e += fmt::format(" 停止(0.5秒以上) {}回", l.stalls);
            if (l.stalls != 0) e += fmt::format(" 最長{:.1f}秒", l.max_gap_ms / 1000.0f);
            // The transport keeps its counters under the bare peer id.
            if (auto c = counters.find(std::string(bare_peer_id(name))); c != counters.end())
                e += fmt::format(" 欠落{} 並べ替え{} 映像を止めた{}回", c->second[0], c->second[1], c->second[3]);
        }
        if (l.label == "ウィンドウ/画面") e += "（WGCは画面が変わらないと来ない）";
        entries.push_back(std::move(e));
    }
    out.push_back(entries.empty() ? "到着: なし" : fmt::format("到着: {}", fmt::join(entries, " / ")));
    return out;
}

ReportSources machine_report_sources() {
    return ReportSources{[] { return pc_summary(); }, []() -> const AdapterNames& { return gpu_adapter_names(); },
                         [](VcamSetting v) { return obs_environment_check(v); }, [] { return recv_counters_now(); }};
}

std::vector<std::string> build_diag_report(const ReportSources& src) {
    if (!config::diag_enabled()) return {};
    std::vector<std::string> lines{"[診断 v1]"};
    auto pc = src.pc_summary();
    LoadSection load;
    {
        auto g = diag_load().lock_ignoring_poison();
        load = diag_load_section(*g ? **g : DiagLoad{}, src.adapter_names());
    }
    if (load.cpu_suffix)
        for (auto& l : pc)
            if (l.starts_with("CPU:")) {
                l += *load.cpu_suffix;
                break;
            }
    lines.insert(lines.end(), pc.begin(), pc.end());
    lines.insert(lines.end(), load.lines.begin(), load.lines.end());
    std::map<std::string, std::pair<float, float>> rates;
    {
        auto g = diag_load().lock_ignoring_poison();
        if (*g) rates = (*g)->rate_range;
    }
    std::map<std::string, RecvCounters> counters;
    for (auto& [id, c] : src.recv_counters()) counters[id] = c;
    std::vector<std::string> perf;
    {
        auto g = diag_stats().lock_ignoring_poison();
        perf = diag_performance_section(*g ? **g : DiagStats{}, rates, counters);
    }
    lines.insert(lines.end(), perf.begin(), perf.end());
    const uint8_t v = vcam_state().load();
    for (auto& l : src.obs_check(v == 1 ? VcamSetting::off : v == 2 ? VcamSetting::on : VcamSetting::unknown)) lines.push_back(std::move(l));
    if (lines.size() > kMaxLines) lines.resize(kMaxLines);
    for (auto& l : lines) l = first_code_points(l, kMaxLineChars);
    return lines;
}

std::vector<std::string> build_diag_report() { return build_diag_report(machine_report_sources()); }

std::string insert_diag_block(std::string_view log, const std::vector<std::string>& lines) {
    if (lines.empty()) return std::string(log);
    const std::string block = fmt::format("{}", fmt::join(lines, "\n"));
    if (auto p = log.find("\n\n[タイムライン]"); p != std::string_view::npos)
        return std::string(log.substr(0, p)) + "\n" + block + std::string(log.substr(p));
    if (auto p = log.find("[タイムライン]"); p != std::string_view::npos)
        return std::string(log.substr(0, p)) + block + "\n" + std::string(log.substr(p));
    return std::string(log) + "\n" + block;
}

std::string build_full_diag_report(std::string_view log) {
    auto lines = build_diag_report();
    for (const auto& l : lines) base::log::info(kTarget, "診断 {}", l);
    return insert_diag_block(log, lines);
}

}  // namespace mirun::app
