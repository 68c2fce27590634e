/*
 * Reads and writes one record of eight values as entry.json. Reading passes the text through the
 * strict parser, record_fields and a FieldReader, and ends in a full record or an error;
 * get_entry_config turns that error into a warning plus defaults and consults the environment
 * last. The compact and the pretty form both come from to_json, so they hold the same keys in the
 * same order.
 */
#include "app/store/entry.hpp"

#include <system_error>

#include "app/config/config.hpp"
#include "app/store/json_util.hpp"
#include "app/store/settings.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {

Json to_json(const EntryConfig& c) {
    Json j = Json::object();
    j["name"] = c.name;
    j["title"] = c.title;
    j["room"] = c.room;
    j["bg_on"] = c.bg_on;
    j["bg_c1"] = c.bg_c1;
    j["bg_c2"] = c.bg_c2;
    j["bg_grad"] = c.bg_grad;
    j["bg_dir"] = c.bg_dir;
    return j;
}

}  // namespace

std::optional<std::filesystem::path> entry_config_path() {
    auto d = data_dir();
    if (!d) return std::nullopt;
    return *d / "entry.json";
}

std::expected<EntryConfig, std::string> parse_entry_config(std::string_view text) {
    static constexpr std::string_view kKeys[] = {"name", "title", "room", "bg_on", "bg_c1", "bg_c2", "bg_grad", "bg_dir"};
    auto j = parse_json_strict(text);
    if (!j) return std::unexpected(j.error());
    // record_fields also takes an array by position, so without this check `["a"]` would be read
    // as a name.
    if (!j->is_object()) return std::unexpected("invalid type: " + json_type_name(*j) + ", expected struct EntryConfig");
    auto f = record_fields(*j, kKeys, "struct EntryConfig");
    if (!f) return std::unexpected(f.error());
    EntryConfig c;
    // The numbers below are positions in kKeys, so both must change together. The reader gets
    // pointers into `j`, which has to outlive the last read.
    FieldReader r(std::move(*f), kKeys);
    r.optional(0, c.name);
    r.optional(1, c.title);
    r.optional(2, c.room);
    r.optional(3, c.bg_on);
    r.optional(4, c.bg_c1);
    r.optional(5, c.bg_c2);
    r.optional(6, c.bg_grad);
    r.optional(7, c.bg_dir);
    if (r.error()) return std::unexpected(*r.error());
    return c;
}

EntryConfig get_entry_config() {
    EntryConfig c;
    if (auto path = entry_config_path()) {
        auto text = read_data_file(*path);
        // Only a successful read that found no file skips this block; a failed read gets the same
        // warning as a text that does not parse.
        if (!text || *text) {
            auto parsed = text ? parse_entry_config(**text) : std::unexpected(text.error());
            if (parsed)
                c = std::move(*parsed);
            else
                base::log::warn("mirun_app::entry", "入室前設定の読込に失敗（既定値を使用） e={}", parsed.error());
        }
    }
    // Runs after the file is read so that a stored value wins. A refused record leaves the name
    // empty, so the environment applies there as well.
    if (c.name.empty())
        if (auto v = config::name()) c.name = *v;
    if (c.room.empty())
        if (auto v = config::room()) c.room = *v;
    return c;
}

std::string entry_config_json(const EntryConfig& c) { return to_json(c).dump(); }
std::string entry_config_file_text(const EntryConfig& c) { return dump_pretty(to_json(c)); }

std::expected<void, std::string> save_entry_config(const EntryConfig& c) {
    auto path = entry_config_path();
    if (!path) return {};
    return replace_data_file(*path, entry_config_file_text(c), kMaxDataFileBytes,
                             [](std::string_view t) { return parse_entry_config(t).has_value(); }, "mirun_app::entry",
                             "入室前設定の保存に失敗");
}

}  // namespace mirun::app
