/*
 * Builds the machine part of the diagnostic report as finished Japanese lines: computer and
 * system, CPU, memory, graphics adapters, screens and per-program GPU preferences. The pc_summary
 * without arguments gathers adapters, environment lines, registry values and displays, and hands
 * them to the overload that formats them and reads /proc and /sys through SystemInfo. Firmware
 * data has its own path: read_smbios fetches the bytes, parse_smbios decodes them, and model_text
 * and format_dimm make the text. A failed memory, GPU or display reading leaves an "unknown" text
 * in the report instead of dropping its line.
 */
#include "app/diag/pc_summary.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>

#include "app/diag/environment.hpp"
#include "base/numbers.hpp"
#include "platform/gpu/gpu.hpp"
#include "platform/registry/registry.hpp"

namespace mirun::app {

namespace {

// Strips ASCII white space only. Values from /proc and /sys end in a newline, which would
// otherwise split a report line.
std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n\v\f");
    return std::string(s.substr(b, e - b + 1));
}

// Little-endian read without a bounds check: the caller must know that at + 1 lies inside the
// span.
uint16_t u16(std::span<const uint8_t> s, size_t at) { return static_cast<uint16_t>(s[at] | (s[at + 1] << 8)); }
uint32_t u32(std::span<const uint8_t> s, size_t at) {
    // The top byte is widened before the shift, because a byte of 0x80 or more shifted by 24 does
    // not fit in an int.
    return static_cast<uint32_t>(s[at] | (s[at + 1] << 8) | (s[at + 2] << 16) | (uint32_t(s[at + 3]) << 24));
}

// Whole gigabytes print without decimals: 16384 gives "16GB", 1536 gives "1.5GB".
std::string size_gb(uint64_t mb) {
    if (mb % 1024 == 0) return fmt::format("{}GB", mb / 1024);
    return fmt::format("{:.1f}GB", static_cast<double>(mb) / 1024.0);
}

// Reads the first number after the first occurrence of `key`, skipping the padding. A missing key
// or a non-number gives nullopt.
std::optional<uint64_t> meminfo_kb(std::string_view text, std::string_view key) {
    auto p = text.find(key);
    if (p == std::string_view::npos) return std::nullopt;
    std::istringstream in{std::string(text.substr(p + key.size()))};
    uint64_t v = 0;
    if (!(in >> v)) return std::nullopt;
    return v;
}

// Either name may be missing: the joining space appears only when both are there, and 機種不明 stands
// in when neither is.
std::string model_text(const SmbiosInfo& s) {
    std::string model;
    if (s.manufacturer) model = *s.manufacturer;
    if (s.product) model += (model.empty() ? "" : " ") + *s.product;
    if (model.empty()) model = "機種不明";
    if (!s.chassis) return model;
    // Compared with the chassis code after its top bit has been masked off, as both ways of
    // filling SmbiosInfo do. Code 10 prints "(ノート/chassis=10)", code 3 prints "(chassis=3)".
    static const std::set<uint8_t> portable{8, 9, 10, 11, 14, 30, 31, 32};
    return portable.contains(*s.chassis) ? fmt::format("{} (ノート/chassis={})", model, *s.chassis)
                                         : fmt::format("{} (chassis={})", model, *s.chassis);
}

// The kernel's table holds only the structures; the firmware call adds an 8-byte header.
std::optional<SmbiosInfo> read_smbios(const platform::system::SystemInfo& sys) {
    if (auto raw = sys.read_file("/sys/firmware/dmi/tables/DMI"); raw && !raw->empty()) {
        std::vector<uint8_t> t(8, 0);
        const auto n = static_cast<uint32_t>(raw->size());
        // Bytes 4 to 7 hold the length in little-endian order, where parse_smbios looks for it:
        // 0x1234 bytes are stored as 34 12 00 00.
        for (int i = 0; i < 4; ++i) t[4 + i] = static_cast<uint8_t>(n >> (8 * i));
        t.insert(t.end(), raw->begin(), raw->end());
        return parse_smbios(t);
    }
    // Without privileges the kernel still publishes the board's names.
    auto vendor = sys.read_file("/sys/class/dmi/id/sys_vendor");
    auto product = sys.read_file("/sys/class/dmi/id/product_name");
    if (!vendor && !product) return std::nullopt;
    // This path fills in no memory modules, so the memory line then shows its text for absent DIMM
    // data.
    SmbiosInfo s;
    if (vendor && !trim(*vendor).empty()) s.manufacturer = trim(*vendor);
    if (product && !trim(*product).empty()) s.product = trim(*product);
    // The file holds decimal text. A value of 138 (0x8A) loses its top bit and becomes 10, the
    // same masking parse_smbios applies.
    if (auto c = sys.read_file("/sys/class/dmi/id/chassis_type"))
        if (auto v = base::parse_unsigned<uint32_t>(trim(*c)); v && *v < 256) s.chassis = static_cast<uint8_t>(*v & 0x7F);
    return s;
}

std::string cpu_line(const platform::system::SystemInfo& sys) {
    std::string name = "不明（レジストリ読取失敗）";
    std::string cores = "コア数不明";
    if (auto info = sys.read_file("/proc/cpuinfo")) {
        // A set of (physical id, core id) pairs: hyper-threads of one core collapse into one
        // entry, while equal core numbers in two sockets stay apart.
        std::set<std::pair<std::string, std::string>> core_ids;
        std::string physical;
        bool named = false;
        std::istringstream in(*info);
        for (std::string line; std::getline(in, line);) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string key = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
            // The name repeats for each logical CPU; the first one is kept.
            if (key == "model name" && !named) {
                name = value;
                named = true;
            } else if (key == "physical id") {
                // Remembered for the "core id" line that follows it within the same processor
                // block, so the order of the lines matters.
                physical = value;
            } else if (key == "core id") {
                core_ids.emplace(physical, value);
            }
        }
        if (!core_ids.empty()) cores = fmt::format("{}コア", core_ids.size());
    }
    // A reported count of 0 is raised to 1.
    return fmt::format("CPU: {} / {}{}スレッド", name, cores, std::max<uint32_t>(1, sys.logical_cpu_count()));
}

}  // namespace

// Walks the structures one after another, each made of a formatted area of `len` bytes followed by
// its strings. Offsets 0 to 7 are the header, so the walk starts at 8. Input of 8 bytes or fewer
// gives an empty result, and damaged input ends the walk with what was collected so far.
SmbiosInfo parse_smbios(std::span<const uint8_t> table) {
    SmbiosInfo out;
    if (table.size() <= 8) return out;
    // The stated length is capped by the real size, so no later read passes the buffer. Widening
    // to size_t first keeps the + 8 from wrapping at 32 bits.
    const size_t end = std::min<size_t>(size_t(u32(table, 4)) + 8, table.size());
    size_t at = 8;
    while (at + 4 <= end) {
        const uint8_t type = table[at], len = table[at + 1];
        // A length below 4 cannot cover the structure's own header, and accepting 0 would risk a
        // walk that makes no sound progress.
        if (len < 4 || at + len > end) break;
        auto s = table.subspan(at, len);
        std::vector<std::string> strings;
        size_t p = at + len;
        bool truncated = false;
        while (true) {
            if (p >= end) {
                truncated = true;
                break;
            }
            size_t z = p;
            while (z < end && table[z] != 0) ++z;
            if (z >= end) {
                // The unfinished last string is still kept, and the structure is used before the
                // walk stops.
                strings.push_back(trim(std::string(table.begin() + p, table.begin() + z)));
                truncated = true;
                break;
            }
            if (z == p) {
                // An empty string ends the set. A structure without strings is closed by two zero
                // bytes, so both are skipped; after real strings, one terminator has already been
                // passed and a single zero remains.
                p = strings.empty() ? p + 2 : p + 1;
                break;
            }
            // A string that trims to nothing is stored all the same, because structures refer to
            // strings by position.
            strings.push_back(trim(std::string(table.begin() + p, table.begin() + z)));
            p = z + 1;
        }
        // The byte at `off` is a one-based string number and 0 means none: a value of 2 selects
        // strings[1]. An offset beyond the structure, a number past the last string and a blank
        // string all give nullopt.
        auto str = [&](size_t off) -> std::optional<std::string> {
            if (off >= len || s[off] == 0 || s[off] > strings.size() || strings[s[off] - 1].empty()) return std::nullopt;
            return strings[s[off] - 1];
        };
        if (type == 1) {
            // If the table holds several structures of this type, the last one decides both names.
            out.manufacturer = str(4);
            out.product = len >= 6 ? str(5) : std::nullopt;
        } else if (type == 3) {
            out.chassis = len > 5 ? std::optional<uint8_t>(s[5] & 0x7F) : std::nullopt;
        } else if (type == 17 && len >= 14) {
            const uint16_t raw = u16(s, 12);
            uint64_t mb = 0;
            // Brings the size to megabytes. 0 and 0xFFFF give no entry; 0x7FFF points to the
            // 32-bit field at offset 28; a set top bit means kilobytes, so 0x8800 is 2048 KB and
            // becomes 2; other values are megabytes already.
            if (raw == 0 || raw == 0xFFFF) mb = 0;
            else if (raw == 0x7FFF) mb = len >= 32 ? (u32(s, 28) & 0x7FFFFFFF) : 0;
            else if (raw & 0x8000) mb = (raw & 0x7FFF) / 1024;
            else mb = raw;
            if (mb != 0) {
                DimmInfo d;
                d.size_mb = mb;
                auto dev = len > 16 ? str(16) : std::nullopt, bank = len > 17 ? str(17) : std::nullopt;
                // Bank and device are joined when both exist, and "?" is used when neither does.
                // Spaces are then dropped: "BANK 0" and "DIMM A" become "BANK0-DIMMA".
                d.label = dev && bank ? *bank + "-" + *dev : dev ? *dev : bank ? *bank : "?";
                std::erase(d.label, ' ');
                if (len >= 19) {
                    switch (s[18]) {
                    case 24: d.kind = "DDR3"; break;
                    case 26: d.kind = "DDR4"; break;
                    case 30: d.kind = "LPDDR4"; break;
                    case 34: d.kind = "DDR5"; break;
                    case 35: d.kind = "LPDDR5"; break;
                    // An unlisted code stays visible as hexadecimal, for example 18 as "type0x12".
                    default: d.kind = fmt::format("{:#04x}", s[18]).insert(0, "type");
                    }
                }
                // Each field is read only if the structure is long enough to hold both of its
                // bytes: offset 21 needs a length of 23, offset 32 needs 34. Zero leaves the speed
                // unset.
                if (len >= 23 && u16(s, 21) != 0) d.speed = u16(s, 21);
                if (len >= 34 && u16(s, 32) != 0) d.configured_speed = u16(s, 32);
                out.dimms.push_back(std::move(d));
            }
        } else if (type == 127) {
            break;
        }
        // Without a complete string set, `p` is not the start of another structure.
        if (truncated) break;
        at = p;
    }
    return out;
}

std::string format_dimm(const DimmInfo& d) {
    return fmt::format("[{} {} {}{}{}]", d.label, size_gb(d.size_mb), d.kind, d.speed ? fmt::format(" {}MT/s", *d.speed) : "",
                       d.configured_speed ? fmt::format(" 設定{}", *d.configured_speed) : "");
}

std::string gpu_short_name(std::string_view in) {
    std::string s(in);
    // The marks go first, since "Intel(R) UHD" would not match the "Intel " prefix below.
    for (std::string_view mark : {"(TM)", "(R)"})
        for (size_t p; (p = s.find(mark)) != std::string::npos;) s.erase(p, mark.size());
    // The longer NVIDIA prefix is tested before the shorter one: "NVIDIA GeForce RTX 4070" becomes
    // "RTX 4070", not "GeForce RTX 4070".
    if (s.size() > 14 && s.starts_with("NVIDIA GeForce ")) s.erase(0, 15);
    else if (s.starts_with("NVIDIA ")) s.erase(0, 7);
    else if (s.starts_with("AMD ")) s.erase(0, 4);
    else if (s.starts_with("Intel ")) s.erase(0, 6);
    std::istringstream words(s);
    std::string out;
    for (std::string w; words >> w;) out += (out.empty() ? "" : " ") + w;
    // The length test keeps a name from being cut down to nothing. "AMD Radeon(TM) Graphics" ends
    // up as "Radeon".
    if (out.size() > 9 && out.ends_with(" Graphics")) out.resize(out.size() - 9);
    return out;
}

std::vector<GpuAdapterInfo> gpu_adapters_summary() {
    std::vector<GpuAdapterInfo> out;
    for (const auto& a : platform::gpu::enumerate_adapters()) {
        // The luid text is made from the adapter's index: index 1 gives "0x00000000_0x00000001".
        // Shifting by 20 turns bytes into megabytes.
        out.push_back(GpuAdapterInfo{a.name, fmt::format("0x{:08X}_0x{:08X}", 0, a.index), std::nullopt, std::nullopt,
                                     a.dedicated_video_memory >> 20, a.software});
    }
    return out;
}

const std::vector<std::pair<std::string, std::string>>& gpu_adapter_names() {
    // Built once, on the first call, and kept for the life of the process, so adapters that appear
    // later are not listed. Callers may hold on to the reference.
    static const auto names = [] {
        std::vector<std::pair<std::string, std::string>> v;
        for (const auto& a : gpu_adapters_summary())
            if (!a.software) v.emplace_back(a.luid, gpu_short_name(a.name));
        return v;
    }();
    return names;
}

// Splits the data at semicolons and uses the first GpuPreference entry: "X=1;GpuPreference=2;"
// gives 高パフォーマンス(2). With no such entry, or one that is not a number, the whole data is quoted in
// 不明(…).
std::string gpu_pref_value_text(std::string_view data) {
    for (size_t start = 0; start <= data.size();) {
        size_t semi = data.find(';', start);
        std::string piece = trim(data.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
        if (piece.size() >= 14 && piece.starts_with("GpuPreference=")) {
            auto v = base::parse_unsigned<uint32_t>(trim(piece.substr(14)));
            if (!v) break;
            switch (*v) {
            case 0: return "自動(0)";
            case 1: return "省電力(1)";
            case 2: return "高パフォーマンス(2)";
            default: return fmt::format("値{}", *v);
            }
        }
        if (semi == std::string_view::npos) break;
        start = semi + 1;
    }
    return fmt::format("不明({})", data);
}

// `base_names` must be lower-case and without extension. A full path is reduced to its last part:
// "C:\Apps\OBS64.EXE" is compared as "obs64".
bool exe_name_matches(std::string_view value_name, const std::vector<std::string>& base_names) {
    auto slash = value_name.find_last_of("\\/");
    std::string n(slash == std::string_view::npos ? value_name : value_name.substr(slash + 1));
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    if (n.size() > 3 && n.ends_with(".exe")) n.resize(n.size() - 4);
    return std::find(base_names.begin(), base_names.end(), n) != base_names.end();
}

std::vector<std::string> pc_summary(const platform::system::SystemInfo& sys, const std::vector<GpuAdapterInfo>& adapters,
                                    const std::vector<std::string>& env_lines,
                                    const std::vector<std::pair<std::string, std::string>>& gpu_prefs,
                                    const std::optional<std::vector<platform::system::DisplayInfo>>& displays) {
    std::vector<std::string> lines;
    auto smbios = read_smbios(sys);
    std::string os = "Linux 不明";
    if (auto rel = sys.read_file("/proc/sys/kernel/osrelease")) os = "Linux " + trim(*rel);
    lines.push_back(fmt::format("PC: {} / {} / Mirun={}", smbios ? model_text(*smbios) : "不明（SMBIOS 読取失敗）", os,
                                sys.own_uid() == 0 ? "管理者" : "一般権限"));
    lines.push_back(cpu_line(sys));

    std::string mem = "不明（GlobalMemoryStatusEx 失敗）";
    if (auto info = sys.read_file("/proc/meminfo")) {
        auto total = meminfo_kb(*info, "MemTotal:"), avail = meminfo_kb(*info, "MemAvailable:");
        if (total && avail)
            mem = fmt::format("{:.1f}GB (退室時の空き {:.1f}GB)", static_cast<double>(*total) / (1024.0 * 1024.0),
                              static_cast<double>(*avail) / (1024.0 * 1024.0));
    }
    std::string dimms = "DIMM 不明（SMBIOS に type17 無し）";
    if (smbios && !smbios->dimms.empty()) {
        std::vector<std::string> t;
        for (const auto& d : smbios->dimms) t.push_back(format_dimm(d));
        dimms = fmt::format("DIMM {}枚: {}", smbios->dimms.size(), fmt::join(t, " "));
    }
    lines.push_back(fmt::format("メモリ: {} / {}", mem, dimms));

    std::optional<std::string> own_gpu;
    // The first "GPU: " line names the adapter this program runs on; the five characters of the
    // prefix are cut off.
    for (const auto& l : env_lines)
        if (l.starts_with("GPU: ")) {
            own_gpu = l.substr(5);
            break;
        }
    // Points into `adapters`, and numbers GPU#0, GPU#1 and so on over the hardware adapters only.
    std::vector<const GpuAdapterInfo*> hardware;
    std::vector<std::string> software;
    for (const auto& a : adapters) {
        if (a.software) software.push_back(a.name);
        else hardware.push_back(&a);
    }
    if (hardware.empty() && !software.empty())
        lines.push_back(fmt::format("GPU: なし（ソフトウェア描画のみ: {}）", fmt::join(software, " / ")));
    else if (hardware.empty())
        lines.emplace_back("GPU: 不明（DXGI 列挙失敗）");
    for (size_t i = 0; i < hardware.size(); ++i) {
        const auto& a = *hardware[i];
        // The star uses a prefix comparison because the environment line may carry further text
        // after the adapter's name.
        lines.push_back(fmt::format("GPU#{}: {} {}{}{} luid={}{}", i, a.name, size_gb(a.vram_mb),
                                    a.driver_version ? " driver " + *a.driver_version : "",
                                    a.driver_date ? " (" + *a.driver_date + ")" : "", a.luid,
                                    own_gpu && own_gpu->starts_with(a.name) ? " ★Mirun" : ""));
    }
    lines.push_back(display_line(displays));

    const std::tuple<const char*, std::vector<std::string>> targets[] = {
        {"mirun-app", {"mirun-app", "mirun"}}, {"VTubeStudio", {"vtube studio", "vtubestudio"}}, {"obs64", {"obs64", "obs"}}};
    std::vector<std::string> prefs;
    for (const auto& [label, names] : targets) {
        std::vector<std::string> texts;
        // Several registry entries may match one program, for example two install paths; their
        // texts are joined with commas.
        for (const auto& [n, d] : gpu_prefs)
            if (exe_name_matches(n, names)) texts.push_back(gpu_pref_value_text(d));
        prefs.push_back(fmt::format("{}={}", label, texts.empty() ? "未設定" : fmt::format("{}", fmt::join(texts, ","))));
    }
    // This platform keeps no GPU scheduling switch, which reads as the value being absent.
    lines.push_back(fmt::format("HAGS: 既定(値なし) / グラフィック設定: {}", fmt::join(prefs, " ")));
    return lines;
}

// No list and an empty list give the same "unknown" line. A display without a mode is still
// listed, with 解像度不明 in place of its size.
std::string display_line(const std::optional<std::vector<platform::system::DisplayInfo>>& displays) {
    std::vector<std::string> items;
    for (const auto& d : displays.value_or(std::vector<platform::system::DisplayInfo>{}))
        items.push_back(fmt::format("{} {}{} ← {}", d.name,
                                    d.mode ? fmt::format("{}x{}@{}Hz", d.mode->width, d.mode->height, d.mode->hz)
                                           : std::string("解像度不明"),
                                    d.primary ? " 主" : "", d.adapter));
    if (items.empty()) return "画面: 不明（EnumDisplayDevices 失敗）";
    return fmt::format("画面: {}", fmt::join(items, " / "));
}

std::vector<std::string> pc_summary() {
    return pc_summary(*platform::system::linux_system(), gpu_adapters_summary(), env_info_lines(),
                      platform::registry::read_registry_values(platform::registry::Root::current_user,
                                                               "Software\\Microsoft\\DirectX\\UserGpuPreferences"),
                      platform::system::list_displays());
}

}  // namespace mirun::app
