#pragma once
// The machine's process and hardware facts as the kernel publishes them (/proc, /sys), behind one
// interface so the diagnostics can run on fixture files. Paths are absolute kernel paths such as
// "/proc/stat"; a provider maps them onto its own tree.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::platform::system {

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // The whole file (up to 4 MiB), or nothing when it cannot be read.
    virtual std::optional<std::string> read_file(std::string_view path) const = 0;
    // Names of the entries of a folder, in no particular order; empty when unreadable.
    virtual std::vector<std::string> list_dir(std::string_view path) const = 0;
    virtual bool exists(std::string_view path) const = 0;
    virtual uint32_t own_pid() const = 0;
    virtual uint32_t own_uid() const = 0;
    virtual uint32_t logical_cpu_count() const = 0;  // at least 1
};

// This machine.
std::shared_ptr<const SystemInfo> linux_system();

// Files given by the test; everything else is missing.
class FixtureSystem : public SystemInfo {
public:
    std::map<std::string, std::string, std::less<>> files;
    uint32_t pid = 100, uid = 1000, cpus = 8;

    std::optional<std::string> read_file(std::string_view path) const override {
        auto it = files.find(path);
        if (it == files.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> list_dir(std::string_view path) const override {
        std::string prefix(path);
        if (!prefix.ends_with('/')) prefix += '/';
        std::vector<std::string> out;
        for (const auto& [p, _] : files) {
            if (!p.starts_with(prefix)) continue;
            std::string name = p.substr(prefix.size(), p.find('/', prefix.size()) - prefix.size());
            if (out.empty() || out.back() != name) out.push_back(name);
        }
        return out;
    }
    bool exists(std::string_view path) const override {
        if (files.contains(path)) return true;
        std::string prefix(path);
        if (!prefix.ends_with('/')) prefix += '/';
        auto it = files.lower_bound(prefix);
        return it != files.end() && it->first.starts_with(prefix);
    }
    uint32_t own_pid() const override { return pid; }
    uint32_t own_uid() const override { return uid; }
    uint32_t logical_cpu_count() const override { return cpus; }
};

}  // namespace mirun::platform::system
