/*
 * Keeps registry-like values in one text file, one line per value with root, key, name and data
 * parted by tabs. No state stays in memory: each read parses the file afresh through load(), and
 * each change loads all entries, edits the list and hands the whole of it to save(). Roots and
 * value names must match exactly, while key paths ignore the case of ASCII letters.
 */
#include <cstdlib>
#include <sstream>

#include "base/files.hpp"
#include "platform/registry/registry.hpp"

namespace mirun::platform::registry {
namespace {

struct Entry {
    std::string root, key, name, data;
};

const char* root_text(Root r) { return r == Root::current_user ? "HKCU" : "HKLM"; }

// Key paths compare without case, like the registry's.
bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The character after the prefix must be a backslash, so for the tree "Software\Foo" the key
// "software\foo\Bar" matches but "Software\Foobar" does not.
bool at_or_below(std::string_view key, std::string_view tree) {
    if (key.size() < tree.size() || !same_key(key.substr(0, tree.size()), tree)) return false;
    return key.size() == tree.size() || key[tree.size()] == '\\';
}

std::vector<Entry> load() {
    std::vector<Entry> out;
    auto text = base::read_file(registry_file());
    if (!text || !*text) return out;
    std::istringstream in(**text);
    std::string line;
    while (std::getline(in, line)) {
        Entry e;
        size_t p0 = line.find('\t'), p1 = line.find('\t', p0 + 1), p2 = line.find('\t', p1 + 1);
        // All three tests are needed: with a single tab p1 is npos, p1 + 1 wraps to 0, and p2
        // finds that first tab again. Such a line is skipped, and the next save drops it from the
        // file.
        if (p0 == std::string::npos || p1 == std::string::npos || p2 == std::string::npos) continue;
        e.root = line.substr(0, p0);
        e.key = line.substr(p0 + 1, p1 - p0 - 1);
        e.name = line.substr(p1 + 1, p2 - p1 - 1);
        e.data = line.substr(p2 + 1);
        out.push_back(std::move(e));
    }
    return out;
}

std::expected<void, std::string> save(const std::vector<Entry>& entries);

}  // namespace

std::filesystem::path registry_file() {
    std::filesystem::path base;
    // A variable that is set but empty counts as unset; with neither one usable the path is
    // relative to the working directory.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
        base = x;
    } else if (const char* h = std::getenv("HOME"); h && *h) {
        base = std::filesystem::path(h) / ".config";
    } else {
        base = ".";
    }
    return base / "mirun" / "registry.tsv";
}

namespace {
std::expected<void, std::string> save(const std::vector<Entry>& entries) {
    std::string text;
    for (auto& e : entries) text += e.root + '\t' + e.key + '\t' + e.name + '\t' + e.data + '\n';
    std::error_code ec;
    std::filesystem::create_directories(registry_file().parent_path(), ec);
    return base::write_file_atomic(registry_file(), text);
}
}  // namespace

std::vector<std::pair<std::string, std::string>> read_registry_values(Root root, std::string_view key) {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : load())
        if (e.root == root_text(root) && same_key(e.key, key)) out.emplace_back(e.name, e.data);
    return out;
}

std::optional<std::string> reg_read_string(Root root, std::string_view key, std::optional<std::string_view> name) {
    // No name and an empty name mean the same value, and the first match in file order wins.
    for (auto& [n, d] : read_registry_values(root, key))
        if (n == name.value_or("")) return d;
    return std::nullopt;
}

std::expected<void, std::string> write_registry_value(Root root, std::string_view key, std::string_view name,
                                                      std::string_view data) {
    // A tab would shift the fields and a line break would split the entry when load() parses it
    // again, so these are refused before anything is read or written.
    for (auto s : {key, name, data})
        if (s.find_first_of("\t\r\n") != std::string_view::npos) return std::unexpected("tab or line break in value");
    auto entries = load();
    bool replaced = false;
    // Runs on after a match, so duplicate lines all get the new data; the key keeps the spelling
    // it was first stored with.
    for (auto& e : entries) {
        if (e.root == root_text(root) && same_key(e.key, key) && e.name == name) {
            e.data = data;
            replaced = true;
        }
    }
    if (!replaced) entries.push_back({root_text(root), std::string(key), std::string(name), std::string(data)});
    return save(entries);
}

std::expected<void, std::string> reg_delete_tree(Root root, std::string_view key) {
    auto entries = load();
    auto kept = entries;
    std::erase_if(kept, [&](const Entry& e) { return e.root == root_text(root) && at_or_below(e.key, key); });
    // Nothing matched, so the file is neither rewritten nor created.
    if (kept.size() == entries.size()) return {};
    return save(kept);
}

}  // namespace mirun::platform::registry
