/*
 * Answers questions about the running machine straight from the file system and libc, keeping no
 * state between calls. Failures are folded into the return values (no text, an empty list, false
 * or a count of 1), so callers get no error code.
 */
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/system/system.hpp"

namespace mirun::platform::system {

namespace {

constexpr size_t kMaxFile = 4u << 20;

class LinuxSystem : public SystemInfo {
public:
    std::optional<std::string> read_file(std::string_view path) const override {
        std::FILE* f = std::fopen(std::string(path).c_str(), "rb");
        if (!f) return std::nullopt;
        std::string out;
        char buf[8192];
        // Full 8192-byte reads reach the limit after 512 rounds; the next chunk is read but
        // dropped, so a longer file comes back cut, not as a failure.
        size_t n = 0;
        // /proc and /sys files report no size: read until the end.
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && out.size() < kMaxFile) out.append(buf, n);
        // A folder can be opened this way but not read; the error flag tells that apart from an
        // empty file. Text read before an error is discarded.
        const bool failed = std::ferror(f) != 0;
        std::fclose(f);
        if (failed) return std::nullopt;
        return out;
    }
    std::vector<std::string> list_dir(std::string_view path) const override {
        std::vector<std::string> out;
        DIR* d = opendir(std::string(path).c_str());
        if (!d) return out;
        while (dirent* e = readdir(d)) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") out.emplace_back(n);
        }
        closedir(d);
        return out;
    }
    bool exists(std::string_view path) const override {
        struct stat st {};
        // stat follows symbolic links, so a link whose target is gone counts as missing.
        return ::stat(std::string(path).c_str(), &st) == 0;
    }
    uint32_t own_pid() const override { return static_cast<uint32_t>(getpid()); }
    uint32_t own_uid() const override { return static_cast<uint32_t>(geteuid()); }
    uint32_t logical_cpu_count() const override {
        // sysconf gives -1 when the count is unknown, which becomes 1 here.
        long n = sysconf(_SC_NPROCESSORS_ONLN);
        return n > 0 ? static_cast<uint32_t>(n) : 1;
    }
};

}  // namespace

std::shared_ptr<const SystemInfo> linux_system() {
    static auto s = std::make_shared<const LinuxSystem>();
    return s;
}

}  // namespace mirun::platform::system
