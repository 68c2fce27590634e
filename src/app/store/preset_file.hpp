#pragma once
// The A and B preset files share their shape: a JSON array of records, read whole or not at all,
// and a write that first keeps a file that could not be read or parsed as ".bak", so a torn,
// oversized or hand-edited file never silently loses every preset.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/json_util.hpp"
#include "app/store/settings.hpp"
#include "base/files.hpp"
#include "base/json_limits.hpp"
#include "base/log.hpp"

namespace mirun::app {

template <class Preset, class Of>
std::expected<std::vector<Preset>, std::string> parse_preset_list(std::string_view text, Of&& preset_of) {
    if (!base::json_nesting_within(text)) return std::unexpected(std::string("nested too deeply"));
    auto j = parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    if (!j->is_array()) return std::unexpected("invalid type: " + json_type_name(*j) + ", expected a sequence");
    std::vector<Preset> out;
    for (const auto& e : *j) {
        auto p = preset_of(e);
        if (!p) return std::unexpected(p.error());
        out.push_back(std::move(*p));
    }
    return out;
}

// The presets with their guide slots and looks; a hundred real ones stay far below this, and a
// file beyond it is kept aside rather than read.
inline constexpr size_t kMaxPresetFileBytes = 64u << 20;

// The list in the file: empty when there is none, and empty with a warning (`kind`, "A" or "B",
// names the file) when it cannot be read or parsed; save_preset_file then keeps it before
// replacing it.
template <class Preset, class Parse>
std::vector<Preset> load_preset_file(const std::filesystem::path& path, Parse&& parse, std::string_view target,
                                     std::string_view kind) {
    auto text = read_data_file(path, kMaxPresetFileBytes);
    if (text && !*text) return {};
    std::expected<std::vector<Preset>, std::string> presets =
        text ? parse(**text) : std::unexpected(text.error());
    if (!presets) {
        base::log::warn(target, "{} プリセットの読込に失敗（空扱い） e={}", kind, presets.error());
        return {};
    }
    return std::move(*presets);
}

// Replaces the file by `text`. A file there that cannot be read or parsed holds presets this run
// could not see: it is kept as ".bak" first, and when that fails it is left as it is. A failure
// is logged and returned.
template <class Parses>
std::expected<void, std::string> save_preset_file(const std::filesystem::path& path, Parses&& parses,
                                                  const std::string& text, std::string_view target,
                                                  std::string_view kind) {
    return replace_data_file(path, text, kMaxPresetFileBytes, parses, target,
                             std::string(kind) + " プリセットの保存に失敗");
}

}  // namespace mirun::app
