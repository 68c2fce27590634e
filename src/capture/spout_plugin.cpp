/*
 * Decides whether to offer the OBS plug-in, remembers the user's answer and installs the plug-in
 * by copying its folder. spout_plugin_paths gathers the locations, and status, dismissal and
 * install work from that struct alone, so a caller can point them at other folders. Status is read
 * from disk at every call. An install records the answer before it tries anything, so a failed
 * copy does not bring the offer back once that answer is saved.
 */
#include "capture/spout_plugin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>


#include "base/env.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "platform/vcam/vcam.hpp"

namespace mirun::capture {
namespace {

constexpr std::string_view kTarget = "mirun_capture::spout_plugin";
namespace fs = std::filesystem;

bool is_dir(const std::optional<fs::path>& p) {
    std::error_code ec;
    // The error_code overload does not throw, so an unset path, a missing one and one that cannot
    // be examined all count as no folder.
    return p && fs::is_directory(*p, ec);
}

// Only a JSON object with the boolean true under "answered" counts as an answer. A damaged file or
// {"answered":"yes"} gives false, so the user is asked again.
bool prompt_answered(const SpoutPluginPaths& paths) {
    if (!paths.prompt_file) return false;
    auto text = base::read_file(*paths.prompt_file);
    if (!text || !*text) return false;
    // The last argument turns parse exceptions off: broken text yields a discarded value, which
    // is_object then rejects.
    auto j = nlohmann::json::parse(**text, nullptr, false);
    if (!j.is_object() || !j.contains("answered") || !j["answered"].is_boolean()) return false;
    return j["answered"].get<bool>();
}

}  // namespace

std::optional<fs::path> obs_config_folder() {
    // An empty variable counts as unset. XDG_CONFIG_HOME=/x gives /x/obs-studio; with only
    // HOME=/home/u the result is /home/u/.config/obs-studio.
    if (auto x = base::env::value("XDG_CONFIG_HOME"); x && !x->empty()) return fs::path(*x) / "obs-studio";
    if (auto h = base::env::value("HOME"); h && !h->empty()) return fs::path(*h) / ".config" / "obs-studio";
    return std::nullopt;
}

SpoutPluginPaths spout_plugin_paths(std::optional<fs::path> data_dir) {
    SpoutPluginPaths p;
    p.obs_folder = obs_config_folder();
    if (auto dir = platform::vcam::executable_dir()) p.source = *dir / "spout2-plugin" / kSpoutPluginName;
    if (data_dir) p.prompt_file = *data_dir / "spout_prompt.json";
    return p;
}

SpoutPromptStatus get_spout_status(const SpoutPluginPaths& paths) {
    SpoutPromptStatus s;
    s.obs_detected = is_dir(paths.obs_folder);
    // destination() dereferences obs_folder without a check, so the folder has to be tested first.
    s.already_installed = paths.obs_folder && is_dir(paths.destination());
    s.should_prompt = s.obs_detected && !s.already_installed && !prompt_answered(paths);
    return s;
}

void dismiss_spout_prompt(const SpoutPluginPaths& paths) {
    if (!paths.prompt_file) return;
    std::error_code ec;
    // The error is not looked at here: without the folder the write below fails too, and that
    // failure is logged.
    fs::create_directories(paths.prompt_file->parent_path(), ec);
    if (auto w = base::write_file_atomic(*paths.prompt_file, R"({"answered":true})"); !w)
        base::log::warn(kTarget, "Spout プラグイン確認フラグの保存に失敗 {}", w.error());
}

// Works down the tree by calling itself for each subfolder. Files found only in `to` stay, and
// after an error whatever was already copied stays as well.
std::expected<void, std::string> copy_folder(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_directories(to, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", to.string(), ec.message()));
    // A failure to open or advance the listing sets ec and ends the loop, so the check after the
    // loop is what tells a broken listing from a finished one.
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        const auto& entry = *it;
        const auto target = to / entry.path().filename();
        // A link to a folder is not walked into, so a link back to a parent cannot make the
        // recursion endless.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) {
            if (auto r = copy_folder(entry.path(), target); !r) return r;
        } else {
            // Replaced by a rename, never rewritten in place: a running OBS has the module mapped,
            // and rewriting its pages under it would crash it.
            auto bytes = base::read_file(entry.path());
            if (!bytes) return std::unexpected(fmt::format("{}: {}", entry.path().string(), bytes.error()));
            // An outer failure is a read error, while an empty inner value means the file vanished
            // after it was listed.
            if (!*bytes) return std::unexpected(fmt::format("{}: gone while copying", entry.path().string()));
            if (auto w = base::write_file_atomic(target, **bytes); !w)
                return std::unexpected(fmt::format("{}: {}", target.string(), w.error()));
        }
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", from.string(), ec.message()));
    return {};
}

std::expected<std::string, std::string> install_spout_plugin(const SpoutPluginPaths& paths) {
    dismiss_spout_prompt(paths);
    // The manual way names the folder OBS loads user plug-ins from on this system.
    const std::string manual_dest =
        paths.obs_folder ? paths.destination().string() : fmt::format("~/.config/obs-studio/plugins/{}", kSpoutPluginName);
    // Each failure leaves through here, so the user gets the reason together with the download
    // page and the target folder.
    auto failed = [&](const std::string& reason) {
        return std::unexpected(fmt::format(
            "自動導入に失敗しました（{}）。手動で導入する場合は {} から {} をダウンロードし、フォルダの中身を {} "
            "へ配置してください。",
            reason, kSpoutPluginDownloadPage, kSpoutPluginName, manual_dest));
    };
    // Has to come before destination() is called below, which needs obs_folder to be set.
    if (!paths.obs_folder) return failed("環境変数 XDG_CONFIG_HOME と HOME が取得できませんでした");
    if (!is_dir(paths.source)) return failed(fmt::format("同梱の {} フォルダが見つかりませんでした", kSpoutPluginName));
    const auto dest = paths.destination();
    // The user's own folder: a plain copy with the user's rights. Nothing here is ever run with
    // more rights; a copy that fails is reported as it is.
    if (auto copied = copy_folder(*paths.source, dest); !copied) {
        base::log::warn(kTarget, "Spout プラグインのコピーに失敗 {}", copied.error());
        return failed(copied.error());
    }
    base::log::info(kTarget, "Spout2 プラグインを導入しました {}", dest.string());
    return fmt::format(
        "OBS 用 Spout2 プラグインを導入しました。OBS で「Spout2 Capture」ソースを追加し、Sender に \"Mirun Out\" "
        "を選んでください。（導入先: {}）",
        dest.string());
}

}  // namespace mirun::capture
