/*
 * Turns INI text into one flat map keyed by section and key, and searches a parsed scene
 * collection for sources whose settings contain a word. File bytes go through valid_utf8 before
 * any trimming, because the GLib helpers step from character to character and need well-formed
 * UTF-8. Lookups treat a blank value as absent, which lets ini_basic_value fall through from one
 * file to the next. The scene search works on JSON the caller has already parsed, and no state is
 * kept between calls.
 */
#include "app/diag/obs_config.hpp"

#include <glib.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace mirun::app {

namespace {

// Takes a code point, not a byte: 0x85 and 0xA0 mean U+0085 and U+00A0, and 0x3000 is the
// full-width space.
bool is_white_space(gunichar c) {
    return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Needs valid UTF-8. It trims whole characters, so U+3000 (bytes E3 80 80) goes as one unit, and
// all-blank input gives an empty string.
std::string trim_ws(std::string_view s) {
    const char* b = s.data();
    const char* e = s.data() + s.size();
    while (b < e && is_white_space(g_utf8_get_char(b))) b = g_utf8_next_char(b);
    while (e > b) {
        const char* p = g_utf8_find_prev_char(b, e);
        if (!p || !is_white_space(g_utf8_get_char(p))) break;
        e = p;
    }
    return std::string(b, e);
}

// Malformed bytes and embedded NULs become U+FFFD, so building the string from a C pointer does
// not cut the text short.
std::string valid_utf8(std::string_view bytes) {
    gchar* v = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out(v);
    g_free(v);
    return out;
}

std::string lower(std::string_view s) {
    gchar* l = g_utf8_strdown(s.data(), static_cast<gssize>(s.size()));
    std::string out(l);
    g_free(l);
    return out;
}

// ASCII text, the common case, is searched without building its lower-case copy.
bool contains_lowered(const std::string& s, std::string_view word) {
    // `word` must already be lower-case: only the text is folded, so a capital in `word` never
    // matches.
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return std::search(s.begin(), s.end(), word.begin(), word.end(), [](char a, char b) {
                   return std::tolower(static_cast<unsigned char>(a)) == b;
               }) != s.end();
    return lower(s).find(word) != std::string::npos;
}

// `n` counts characters, not bytes, so a multi-byte character is not split: 80 hiragana keep 240
// bytes.
std::string first_chars(const std::string& s, glong n) {
    if (g_utf8_strlen(s.c_str(), static_cast<gssize>(s.size())) <= n) return s;
    return std::string(s.c_str(), static_cast<const char*>(g_utf8_offset_to_pointer(s.c_str(), n)));
}

std::string text_member(const nlohmann::json& o, const char* key) {
    if (!o.is_object()) return {};
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Depth-first, first match wins. Array elements carry the name of the member holding the array:
// {"list": ["x", "VTube Studio Cam"]} searched for "vtube" gives "list" and the second string.
std::optional<std::pair<std::string, std::string>> find_matching_string(const nlohmann::json& v, const std::string& member,
                                                                        std::string_view word) {
    if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (contains_lowered(s, word)) return std::pair{member, s};
    } else if (v.is_array()) {
        for (const auto& e : v)
            if (auto r = find_matching_string(e, member, word)) return r;
    } else if (v.is_object()) {
        for (const auto& [k, e] : v.items())  // nlohmann::json keeps members sorted by name
            if (auto r = find_matching_string(e, k, word)) return r;
    }
    return std::nullopt;
}

}  // namespace

IniFile parse_ini_text(std::string_view bytes) {
    std::string text = valid_utf8(bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    IniFile out;
    std::string section;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        if (line.ends_with('\r') && nl != std::string::npos) line.remove_suffix(1);
        std::string t = trim_ws(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t[0] == '[') {
            // The name inside the brackets is kept untrimmed. A line without the closing bracket
            // leaves the previous section in force.
            if (t.size() >= 2 && t.back() == ']') section = t.substr(1, t.size() - 2);
            continue;
        }
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        // Only the first '=' splits, so X=a=b stores "a=b". A repeated key overwrites the earlier
        // value.
        out[{section, trim_ws(std::string_view(t).substr(0, eq))}] = trim_ws(std::string_view(t).substr(eq + 1));
    }
    return out;
}

std::optional<IniFile> parse_ini_file(const std::filesystem::path& path) {
    std::error_code ec;
    // The error_code form keeps an unreadable path from throwing, and the check also turns away
    // directories.
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream s;
    // An empty file inserts nothing and sets the fail bit on `s`, but str() still returns "", so
    // the result is an empty map and not nullopt.
    s << in.rdbuf();
    return parse_ini_text(s.str());
}

std::optional<std::string> ini_get(const IniFile& ini, std::string_view section, std::string_view key) {
    auto it = ini.find({std::string(section), std::string(key)});
    if (it == ini.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

// The order of `files` is the precedence: the first one with a non-empty [Basic] value wins.
std::optional<std::string> ini_basic_value(const std::vector<IniFile>& files, std::string_view key) {
    for (const auto& f : files)
        if (auto v = ini_get(f, "Basic", key)) return v;
    return std::nullopt;
}

std::vector<CaptureHit> find_capture_sources(const nlohmann::json& root, std::string_view word) {
    std::vector<CaptureHit> hits;
    // operator[] on a const object requires the key to exist, hence contains() before it here and
    // below.
    if (!root.is_object() || !root.contains("sources") || !root["sources"].is_array()) return hits;
    std::optional<std::string> current;
    if (auto it = root.find("current_program_scene"); it != root.end() && it->is_string()) current = it->get<std::string>();
    else if (auto c = root.find("current_scene"); c != root.end() && c->is_string()) current = c->get<std::string>();
    const auto& sources = root["sources"];
    // Scenes are collected first because a scene may come after the sources it shows. The pointers
    // refer into `root`, which must stay unchanged meanwhile.
    std::vector<const nlohmann::json*> scenes;
    for (const auto& s : sources)
        if (s.is_object() && s.contains("id") && s["id"] == "scene") scenes.push_back(&s);
    for (const auto& s : sources) {
        if (!s.is_object() || (s.contains("id") && s["id"] == "scene") || !s.contains("settings")) continue;
        auto found = find_matching_string(s["settings"], "", word);
        if (!found) continue;
        CaptureHit h{text_member(s, "id"), text_member(s, "name"), found->first, first_chars(found->second, 80), {}};
        const std::string uuid = text_member(s, "uuid");
        for (const auto* c : scenes) {
            auto st = c->find("settings");
            if (st == c->end() || !st->is_object() || !st->contains("items") || !(*st)["items"].is_array()) continue;
            for (const auto& item : (*st)["items"]) {
                const std::string su = text_member(item, "source_uuid");
                // A UUID match needs a non-empty UUID; a name match is enough by itself, and two
                // missing names compare equal as "".
                if ((!su.empty() && su == uuid) || text_member(item, "name") == h.name) {
                    const std::string name = text_member(*c, "name");
                    h.scenes.push_back({name, current && !current->empty() && *current == name});
                    // One entry per scene, even when the source is placed in it several times.
                    break;
                }
            }
        }
        hits.push_back(std::move(h));
        if (hits.size() == 6) break;
    }
    return hits;
}

}  // namespace mirun::app
