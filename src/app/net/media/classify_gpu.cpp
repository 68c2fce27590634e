/*
 * Boils a list of graphics adapters and a user preference down to one class number, and turns that
 * number into a report line and a toast. Adapters are filtered first, the preference is looked up
 * by executable name, and classify_gpu_entries weighs the two. The number is the only link between
 * the decision and the texts, so a change to its meaning has to be made in the classifier and in
 * both text functions.
 */
#include "app/net/media/classify_gpu.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <tuple>

#include "platform/gpu/gpu.hpp"
#include "platform/registry/registry.hpp"

namespace mirun::app::net {
namespace {

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Folds only A to Z, so the locale plays no part and other bytes must match exactly. The sizes are
// compared first because std::equal reads b for as long as a lasts.
bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return l(x) == l(y);
           });
}

// std::from_chars accepts no plus sign, so one is removed beforehand. What is left must be digits
// to the end: "+1" gives 1, while "1x", an empty text or a number beyond 64 bits gives nothing.
std::optional<uint64_t> parse_unsigned(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// An unreadable link gives no name, which power_saving_preference treats as no preference.
std::optional<std::string> executable_name() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.filename().empty()) return std::nullopt;
    return p.filename().string();
}

}  // namespace

std::vector<GpuAdapterEntry> gpu_adapter_entries(const std::vector<std::optional<AdapterDesc>>& adapters) {
    std::vector<GpuAdapterEntry> out;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> taken;
    for (size_t i = 0; i < adapters.size() && i < 16; ++i) {
        if (!adapters[i]) continue;
        const auto& a = *adapters[i];
        const bool basic = contains(a.description, "Basic Display");
        // The basic display adapter stays even when flagged as software, since class 1 depends on
        // seeing it.
        if ((a.software && !basic) || contains(a.description, "Basic Render")) continue;
        auto id = std::make_tuple(a.vendor_id, a.device_id, a.subsys_id);
        if (std::find(taken.begin(), taken.end(), id) != taken.end()) continue;
        taken.push_back(id);
        // The shift by 20 turns bytes into whole MiB, so 12 GiB becomes 12288.
        out.push_back({a.description, a.dedicated_bytes >> 20, a.vendor_id, basic});
    }
    return out;
}

bool power_saving_preference(std::optional<std::string_view> exe_name,
                             const std::vector<std::pair<std::string, std::string>>& preferences) {
    if (!exe_name || exe_name->empty()) return false;
    for (const auto& [name, data] : preferences) {
        std::string_view n = name;
        // Only the part after the last slash or backslash is compared, so "C:\Apps\MIRUN" is
        // matched as "MIRUN".
        if (auto cut = n.find_last_of("\\/"); cut != std::string_view::npos) n.remove_prefix(cut + 1);
        if (!ascii_iequal(n, *exe_name)) continue;
        std::string_view rest = data;
        while (true) {
            auto semi = rest.find(';');
            // For the last piece semi is npos and substr takes all that remains, so a closing
            // semicolon is optional.
            auto piece = trim(rest.substr(0, semi));
            if (piece.starts_with("GpuPreference=")) {
                // 14 is the length of "GpuPreference=". The first such piece settles the answer,
                // and a number that cannot be parsed counts as false.
                auto v = parse_unsigned(piece.substr(14));
                return v && *v == 1;
            }
            if (semi == std::string_view::npos) break;
            rest.remove_prefix(semi + 1);
        }
        // The first value with a matching name ends the search even when it holds no GPU
        // preference.
        return false;
    }
    return false;
}

uint8_t classify_gpu_entries(const std::vector<GpuAdapterEntry>& entries, bool power_saving) {
    const bool basic = std::any_of(entries.begin(), entries.end(), [](auto& e) { return e.basic_display; });
    // Discrete takes one of three vendor ids and at least 1024 MiB of own memory; a 512 MiB card
    // does not count.
    const bool discrete = std::any_of(entries.begin(), entries.end(), [](auto& e) {
        return !e.basic_display && (e.vendor_id == 0x1002 || e.vendor_id == 0x10DE || e.vendor_id == 0x8086) &&
               e.dedicated_mib >= 1024;
    });
    // With a discrete GPU, power saving comes before a basic adapter, and that before class 2.
    // Without one the preference is ignored.
    if (discrete) return power_saving ? 0 : (basic ? 1 : 2);
    return basic ? 1 : 3;
}

uint8_t classify_gpu() {
    std::vector<std::optional<AdapterDesc>> adapters;
    for (const auto& a : platform::gpu::enumerate_adapters()) {
        AdapterDesc d;
        d.description = a.name;
        d.dedicated_bytes = a.dedicated_video_memory;
        d.software = a.software;
        d.device_id = a.index;
        adapters.push_back(d);
    }
    // Kept in a local because the string_view passed below points into it.
    auto exe = executable_name();
    auto prefs = platform::registry::read_registry_values(platform::registry::Root::current_user,
                                                          "Software\\Microsoft\\DirectX\\UserGpuPreferences");
    return classify_gpu_entries(gpu_adapter_entries(adapters),
                                power_saving_preference(exe ? std::optional<std::string_view>(*exe) : std::nullopt, prefs));
}

std::string gpu_class_text(uint8_t cls) {
    switch (cls) {
        case 0: return "分類: グラフィック設定が省電力（discrete あり）";
        case 1: return "分類: Basic Display Adapter（ドライバ未導入）";
        case 2: return "分類: discrete GPU あり・HW 開始失敗";
        // Also catches numbers above 3, which then read as integrated only.
        default: return "分類: 内蔵 GPU のみ";
    }
}

std::optional<std::string> gpu_class_toast(uint8_t cls) {
    switch (cls) {
        case 0:
            return "[sticky]Windowsのグラフィック設定でMirunが「省電力」になっているため、グラフィックボードで処理できていません。設定 → システム → ディスプレイ → グラフィック で Mirun を「高パフォーマンス」にして、Mirunを起動し直してください。";
        case 1:
            return "[sticky]グラフィックボードのドライバが入っていないようです。NVIDIA / AMD の公式サイトからドライバを入れて、PCを再起動してください。今はCPUで処理しているため重くなることがあります。";
        case 2:
            return "[sticky]グラフィックボードでの処理を開始できませんでした。グラフィックボードのドライバを最新にして、PCを再起動してください。直らない場合はDiscordで教えてください。今はCPUで処理しているため重くなることがあります。";
        default: return std::nullopt;
    }
}

}  // namespace mirun::app::net
