#pragma once
// The A and B preset files share their shape: a JSON array of records, read whole or not at all,
// and a write that first keeps a file that no longer parses as ".bak", so a torn or hand-edited
// file never silently loses every preset.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/json_util.hpp"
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

// `old` is the file as it is now; `kind` ("A", "B") names the file in the log line.
template <class Parses>
void save_preset_file(const std::filesystem::path& path, const std::optional<std::string>& old, Parses&& parses,
                      const std::string& text, std::string_view target, std::string_view kind) {
    if (old && !parses(*old)) {
        auto bak = path;
        bak += ".bak";
        if (auto r = base::write_file_atomic(bak, *old); !r)
            base::log::warn(target, "{} プリセットの保存に失敗 e={}", kind, r.error());
    }
    if (auto r = base::write_file_atomic(path, text); !r)
        base::log::warn(target, "{} プリセットの保存に失敗 e={}", kind, r.error());
}

}  // namespace mirun::app
