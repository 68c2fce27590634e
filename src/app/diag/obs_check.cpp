/*
 * Builds the report lines that describe the OBS setup on this machine. It finds the running
 * process and its privileges, follows global.ini and user.ini to the active profile and scene
 * collection, and then looks in the scenes for matching capture sources. The Spout plugin state
 * and the loopback cameras complete the picture. A missing or unreadable piece does not stop the
 * check: it becomes a reason inside the text, so the reader learns why a value is unknown.
 */
#include "app/diag/obs_check.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/diag/obs_config.hpp"
#include "app/diag/perf.hpp"
#include "capture/spout_plugin.hpp"
#include "base/log.hpp"
#include "base/numbers.hpp"
#include "platform/vcam/vcam.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::diag";

// A name from OBS's own files becomes part of a path: one plain folder or file name only.
bool plain_name(std::string_view name, std::string_view key) {
    // The test is deliberately coarse: "a..b" is refused as well as "../x". The warning names the
    // key only, so the rejected value stays out of the log.
    if (name.find("..") == std::string_view::npos && name.find_first_of("/\\") == std::string_view::npos &&
        !name.starts_with('~') && !std::filesystem::path(name).is_absolute())
        return true;
    base::log::warn(kTarget, "obs: {} を使わない（パスになっている）", key);
    return false;
}

// Size and rate are found independently, so one can be reported without the other. FPSType 1 reads
// a whole number, 2 reads a fraction, and anything else, including a missing or unparsable type,
// falls back to FPSCommon.
std::string video_part(const IniFile& p) {
    auto cx = ini_get(p, "Video", "OutputCX"), cy = ini_get(p, "Video", "OutputCY");
    std::optional<std::string> size;
    if (cx && cy) size = *cx + "x" + *cy;
    std::optional<double> rate;
    auto type = ini_get(p, "Video", "FPSType");
    auto t = type ? base::parse_unsigned<uint32_t>(*type) : std::nullopt;
    if (t == 1u) {
        if (auto v = ini_get(p, "Video", "FPSInt")) rate = base::parse_finite(*v);
    } else if (t == 2u) {
        auto num = ini_get(p, "Video", "FPSNum"), den = ini_get(p, "Video", "FPSDen");
        auto n = num ? base::parse_finite(*num) : std::nullopt, d = den ? base::parse_finite(*den) : std::nullopt;
        // For example 30000 / 1001 gives 29.97. Requiring a positive denominator rules out
        // division by zero.
        if (n && d && *d > 0) rate = *n / *d;
    } else if (auto c = ini_get(p, "Video", "FPSCommon")) {
        // Only the first word is parsed, so any text after the number is ignored.
        std::istringstream in(*c);
        std::string word;
        if (in >> word) rate = base::parse_finite(word);
    }
    if (size && rate) return fmt::format("出力 {} {}", *size, format_fps(*rate));
    if (size) return fmt::format("出力 {} fps不明", *size);
    if (rate) return fmt::format("出力 サイズ不明 {}", format_fps(*rate));
    return "出力 不明（basic.ini の [Video] なし）";
}

std::string encoder_part(const IniFile& p) {
    auto mode = ini_get(p, "Output", "Mode");
    // A missing Mode compares unequal to "Advanced" and so counts as simple output.
    auto enc = mode == "Advanced" ? ini_get(p, "AdvOut", "Encoder") : ini_get(p, "SimpleOutput", "StreamEncoder");
    return enc ? "配信エンコーダ " + *enc : "配信エンコーダ 不明";
}

std::vector<std::string> capture_lines(const std::string& label, const std::vector<CaptureHit>& hits) {
    // An empty result still yields a line, so the report shows that the search was made and found
    // nothing.
    if (hits.empty()) return {label + ": 該当なし"};
    std::vector<std::string> out;
    for (const auto& h : hits) {
        std::string scenes;
        for (const auto& s : h.scenes) scenes += fmt::format("{}[{}]{}", scenes.empty() ? "" : ",", s.name, s.visible ? "★表示中" : "");
        if (h.scenes.empty()) scenes = "どのシーンにも無い";
        out.push_back(fmt::format("{}: {}「{}」{}={} シーン={}", label, h.id, h.name, h.key, h.value, scenes));
    }
    return out;
}

}  // namespace

// The OBS process (obs64.exe on Windows, obs here) and whether it runs as the superuser.
std::optional<std::pair<uint32_t, std::string>> obs_elevation_text(const platform::system::SystemInfo& sys) {
    for (const auto& [pid, e] : snapshot_processes(sys, false)) {
        std::string n = e.exe_name;
        // The cast to unsigned char matters: tolower is undefined for negative values, which bytes
        // of a non-ASCII name can be.
        for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n != "obs64.exe" && n != "obs") continue;
        auto status = sys.read_file(fmt::format("/proc/{}/status", pid));
        // The leading newline ties the match to the start of a line; the five characters of the
        // pattern are skipped below.
        auto at = status ? status->find("\nUid:") : std::string::npos;
        if (at == std::string::npos) return std::pair{pid, std::string("不明（トークン読取失敗: status を読めない）")};
        std::istringstream in(status->substr(at + 5));
        // The Uid line lists the real id first and the effective id second. The effective one
        // decides the privileges, so the real one is read only to get past it.
        uint32_t real = 0, effective = 0;
        if (!(in >> real >> effective)) return std::pair{pid, std::string("不明（トークン読取失敗: status を読めない）")};
        return std::pair{pid, std::string(effective == 0 ? "管理者" : "一般権限")};
    }
    return std::nullopt;
}

// Rates within 0.005 of a whole number are shown without decimals: 59.997 becomes "60fps", while
// 59.94 is 0.06 away and stays "59.94fps".
std::string format_fps(double rate) {
    const double r = std::round(rate);
    if (std::abs(rate - r) < 0.005) return fmt::format("{}fps", static_cast<int64_t>(r));
    return fmt::format("{:.2f}fps", rate);
}

std::optional<std::filesystem::path> obs_folder() { return capture::obs_config_folder(); }

std::vector<std::string> obs_environment_check(const platform::system::SystemInfo& sys,
                                               const std::optional<std::filesystem::path>& folder_in, VcamSetting vcam,
                                               const std::filesystem::path& dev_dir) {
    std::error_code ec;
    std::optional<std::filesystem::path> folder;
    // The error_code overload does not throw; a path that is missing, unreadable or not a
    // directory simply leaves folder empty.
    if (folder_in && std::filesystem::is_directory(*folder_in, ec)) folder = folder_in;

    auto obs = obs_elevation_text(sys);
    std::string summary = obs ? fmt::format("OBS: 起動中 pid={} {}", obs->first, obs->second) : "OBS: 起動していない";
    std::vector<IniFile> inis;
    // By the end of the branches below either scene_reason or scenes is set. The code that prints
    // the capture lines relies on this when it dereferences scenes.
    std::optional<std::string> scene_reason;
    std::optional<nlohmann::json> scenes;
    if (!folder) {
        // Where this platform's OBS keeps its settings, as looked for.
        const std::string where = folder_in ? folder_in->string() : std::string("~/.config/obs-studio");
        summary += fmt::format(" / 出力 不明（{} なし）", where);
        scene_reason = fmt::format("OBS 設定フォルダなし（{}）", where);
    } else {
        for (const char* f : {"global.ini", "user.ini"})
            if (auto ini = parse_ini_file(*folder / f)) inis.push_back(std::move(*ini));
        auto profile = ini_basic_value(inis, "ProfileDir");
        if (!profile) {
            summary += " / 出力 不明（ProfileDir が global.ini / user.ini に無い）";
        } else if (!plain_name(*profile, "ProfileDir")) {
            // The name is checked before the next branch joins it to a path, so the order of these
            // branches matters.
            summary += " / 出力 不明（ProfileDir が不正）";
        } else if (auto basic = parse_ini_file(*folder / "basic" / "profiles" / *profile / "basic.ini"); !basic) {
            summary += fmt::format(" / 出力 不明（プロファイル「{}」の basic.ini を読めない）", *profile);
        } else {
            summary += fmt::format(" / {} / {}", video_part(*basic), encoder_part(*basic));
        }
        auto file = ini_basic_value(inis, "SceneCollectionFile");
        if (!file) {
            scene_reason = "SceneCollectionFile が global.ini / user.ini に無い";
        } else if (!plain_name(*file, "SceneCollectionFile")) {
            scene_reason = "SceneCollectionFile が不正";
        } else {
            std::string lower = *file;
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The lower-case copy serves only the extension test; the file name keeps its own
            // case. "Main.JSON" is used as it is, and "Main" becomes "Main.json".
            std::string name = lower.ends_with(".json") ? *file : *file + ".json";
            std::ifstream in(*folder / "basic" / "scenes" / name, std::ios::binary);
            if (!in) {
                // Saved at once, because the formatting calls that follow may change errno.
                const int err = errno;
                scene_reason = fmt::format("シーン {} を読めない: {} (os error {})", name, std::strerror(err), err);
            } else {
                std::ostringstream b;
                b << in.rdbuf();
                try {
                    // Exceptions are on, so broken JSON ends in the catch below with the parser's
                    // message as the reason.
                    scenes = nlohmann::json::parse(b.str(), nullptr, true, false);
                } catch (const nlohmann::json::exception& e) {
                    scene_reason = fmt::format("シーン JSON 解析失敗: {}", e.what());
                }
            }
        }
    }
    // The installer's own answer, so the report says what the installer did.
    capture::SpoutPluginPaths plugin_paths;
    plugin_paths.obs_folder = folder;
    const bool plugin = capture::get_spout_status(plugin_paths).already_installed;
    summary += plugin ? " / Spout2プラグイン 導入済" : " / Spout2プラグイン 未導入";

    std::vector<std::string> lines{summary};
    if (scene_reason) {
        lines.push_back(fmt::format("OBS取り込み: 不明（{}）", *scene_reason));
        // Both searches depend on the same scene file, so they share one reason and each label
        // still gets its line.
        lines.push_back(fmt::format("OBS取り込み(VTS): 不明（{}）", *scene_reason));
    } else {
        for (auto& l : capture_lines("OBS取り込み", find_capture_sources(*scenes, "mirun"))) lines.push_back(std::move(l));
        for (auto& l : capture_lines("OBS取り込み(VTS)", find_capture_sources(*scenes, "vtube"))) lines.push_back(std::move(l));
    }
    const char* setting = vcam == VcamSetting::off ? "OFF" : vcam == VcamSetting::on ? "ON" : "不明（設定値がまだ取れていない）";
    // The camera here is a v4l2loopback device, which every user's OBS reads alike.
    std::string devices;
    for (const auto& d : platform::vcam::loopback_devices(dev_dir)) devices += (devices.empty() ? "" : ",") + d.string();
    lines.push_back(fmt::format("仮想カメラ: 設定={} / v4l2loopback={}", setting, devices.empty() ? "なし" : devices));
    return lines;
}

std::vector<std::string> obs_environment_check(VcamSetting vcam) {
    // Runs the same check against the live system and the user's own OBS folder; the longer
    // overload takes these as parameters.
    return obs_environment_check(*platform::system::linux_system(), obs_folder(), vcam);
}

}  // namespace mirun::app
