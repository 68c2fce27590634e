/*
 * Turns the badge record and the avatar's data URL into JSON text and back, and moves both through
 * files of the data folder. Loading reads the file, parses it strictly and answers a complete
 * value or nothing, so the fallback is left to the caller. Saving hands the finished text to
 * replace_data_file together with a check that tells whether a text is usable. Where no path is
 * available, loading gives nothing and saving reports success without writing.
 */
#include "app/store/badge_files.hpp"

#include "app/store/json_util.hpp"
#include "app/store/settings.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {

namespace {

constexpr std::string_view kTarget = "mirun_app::mode_b";
// The avatar command takes data URLs up to 4,000,000 bytes; the file adds its small frame.
constexpr size_t kMaxAvatarFileBytes = 4'000'000 + 64;

}  // namespace

std::string local_badge_json_text(const LocalBadge& b) {
    Json j = Json::object();
    j["show"] = b.show;
    j["size"] = b.size;
    j["off_x"] = b.off_x;
    j["off_y"] = b.off_y;
    j["border"] = b.border;
    j["img"] = b.img ? Json(*b.img) : Json(nullptr);
    return j.dump();
}

std::expected<LocalBadge, std::string> parse_local_badge(std::string_view text) {
    auto parsed = parse_json_strict(text);
    if (!parsed) return std::unexpected(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return std::unexpected("invalid type: " + json_type_name(j) + ", expected struct LocalBadge");
    LocalBadge b;
    // A key that matches no branch leaves `e` empty and is passed over. The first field of a wrong
    // type ends the parse, and since `b` is local, the fields read before it are dropped too.
    for (const auto& [key, v] : j.items()) {
        // Integers pass as well as fractions: `30` is stored as 30.0, while `"30"` is refused as a
        // string.
        auto number = [&](double& out) -> std::optional<std::string> {
            if (!v.is_number()) return "invalid type: " + json_type_name(v) + ", expected f64 (field `" + key + "`)";
            out = v.get<double>();
            return std::nullopt;
        };
        std::optional<std::string> e;
        if (key == "show") {
            if (!v.is_boolean()) e = "invalid type: " + json_type_name(v) + ", expected a boolean (field `show`)";
            else b.show = v.get<bool>();
        } else if (key == "size") e = number(b.size);
        else if (key == "off_x") e = number(b.off_x);
        else if (key == "off_y") e = number(b.off_y);
        else if (key == "border") e = number(b.border);
        else if (key == "img") {
            if (v.is_null()) b.img.reset();
            else if (v.is_string()) b.img = v.get<std::string>();
            else e = "invalid type: " + json_type_name(v) + ", expected a string (field `img`)";
        }
        if (e) return std::unexpected(*e);
    }
    return b;
}

std::optional<LocalBadge> load_local_badge() {
    auto path = charbadge_path();
    if (!path) return std::nullopt;
    auto text = read_data_file(*path);
    // The result has two layers: the outer one fails on a read error, the inner one is empty when
    // there is no file.
    if (!text || !*text) return std::nullopt;
    auto b = parse_local_badge(**text);
    if (!b) {
        base::log::warn(kTarget, "キャラバッジ設定の読込に失敗（既定値を使用） e={}", b.error());
        return std::nullopt;
    }
    return std::move(*b);
}

std::expected<void, std::string> save_local_badge(const LocalBadge& badge) {
    auto path = charbadge_path();
    if (!path) return {};
    return replace_data_file(*path, local_badge_json_text(badge), kMaxDataFileBytes,
                             [](std::string_view t) { return parse_local_badge(t).has_value(); }, kTarget,
                             "キャラバッジ設定の保存に失敗");
}

std::expected<void, std::string> store_avatar_image(const std::string& data_url) {
    auto path = avatar_image_path();
    if (!path) return {};
    // The limit has to match the one load_avatar_image reads with, or a stored picture could be
    // too large to read back. The wrapping `{"img":""}` takes 10 of the 64 spare bytes.
    return replace_data_file(
        *path, Json{{"img", data_url}}.dump(), kMaxAvatarFileBytes,
        [](std::string_view t) {
            auto j = parse_json_strict(t);
            return j && j->is_object();
        },
        kTarget, "アバター画像の保存に失敗");
}

std::optional<std::string> load_avatar_image() {
    auto path = avatar_image_path();
    if (!path) return std::nullopt;
    auto text = read_data_file(*path, kMaxAvatarFileBytes);
    if (!text || !*text) return std::nullopt;
    auto j = parse_json_strict(**text);
    if (!j || !j->is_object()) return std::nullopt;
    auto it = j->find("img");
    if (it == j->end() || !it->is_string()) return std::nullopt;
    std::string img = it->get<std::string>();
    // Only the prefix is examined. It is 11 characters long, so `data:text/plain,x` gives nothing.
    if (img.size() < 11 || !img.starts_with("data:image/")) return std::nullopt;
    return img;
}

}  // namespace mirun::app
