#include "base/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace mirun::base {
namespace {

std::mutex& path_mutex(const std::filesystem::path& path) {
    static std::mutex table_mutex;
    static std::map<std::string, std::unique_ptr<std::mutex>> table;
    std::error_code ec;
    auto key = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) key = path.string();
    std::lock_guard l(table_mutex);
    auto& m = table[key];
    if (!m) m = std::make_unique<std::mutex>();
    return *m;
}

// ".{file}.tmp.{pid}.{n}": the writer's PID in the name tells a sweep whether the write can still
// be in progress.
constexpr std::string_view kTempMark = ".tmp.";

std::string temp_name(const std::string& file, pid_t pid, unsigned n) {
    return "." + file + std::string(kTempMark) + std::to_string(pid) + "." + std::to_string(n);
}

std::optional<pid_t> temp_name_pid(std::string_view name) {
    auto digits = [](std::string_view s, auto& out) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
        return !s.empty() && ec == std::errc{} && end == s.data() + s.size();
    };
    auto last = name.rfind('.');
    if (last == std::string_view::npos || !name.starts_with('.')) return std::nullopt;
    unsigned n = 0;
    if (!digits(name.substr(last + 1), n)) return std::nullopt;
    auto head = name.substr(0, last);
    auto mark = head.rfind(kTempMark);
    if (mark == std::string_view::npos || mark < 2) return std::nullopt;  // a file name before the mark
    pid_t pid = 0;
    if (!digits(head.substr(mark + kTempMark.size()), pid) || pid <= 0) return std::nullopt;
    return pid;
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

std::string errno_text(const char* what, const std::filesystem::path& p) {
    return std::string(what) + " " + p.string() + ": " + std::strerror(errno);
}

// The file a write of `path` replaces: the path itself, or for a symbolic link (into a synced
// folder, say) the file it leads to, which must be a regular file. Anything else a link may lead
// to (a pipe, a device, a folder, nothing, a loop) is no data file and is never replaced.
std::expected<std::filesystem::path, std::string> write_target(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    auto to = std::filesystem::canonical(path, ec);
    if (ec) return std::unexpected(path.string() + " is a link that leads nowhere: " + ec.message());
    if (!std::filesystem::is_regular_file(std::filesystem::status(to, ec)))
        return std::unexpected(path.string() + " links to " + to.string() + ", which is not a regular file");
    return to;
}

// Replaces `path` by a new file that `fill` writes: a temporary file beside it, flushed to disk,
// renamed over it.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              const std::function<std::expected<void, std::string>(int)>& fill) {
    static std::atomic<unsigned> counter{0};
    auto dir = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    auto tmp = dir / temp_name(path.filename().string(), ::getpid(), counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text("create", tmp));
    auto filled = fill(fd);
    if (filled && ::fsync(fd) != 0) filled = std::unexpected(errno_text("fsync", tmp));
    ::close(fd);
    if (filled && ::rename(tmp.c_str(), path.c_str()) != 0) filled = std::unexpected(errno_text("rename", path));
    if (!filled) {
        ::unlink(tmp.c_str());
        return filled;
    }
    int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

std::expected<void, std::string> write_all(int fd, std::string_view bytes, const std::filesystem::path& to) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text("write", to));
        done += static_cast<size_t>(n);
    }
    return {};
}

struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

// Opens a file for reading only when it is a regular file, so neither a pipe nor a device in its
// place is ever opened (a pipe would hold the reader; opening some devices acts on them). Nothing
// when there is no file.
std::expected<std::optional<int>, std::string> open_regular(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(errno_text("open", path));
    }
    if (!S_ISREG(st.st_mode)) return std::unexpected("read " + path.string() + ": not a regular file");
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) return std::nullopt;
    if (fd < 0) return std::unexpected(errno_text("open", path));
    // It may have been swapped between the two looks.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected("read " + path.string() + ": not a regular file");
    }
    return fd;
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& link, std::string_view bytes) {
    std::lock_guard guard(path_mutex(link));
    auto path = write_target(link);
    if (!path) return std::unexpected("write " + path.error());
    return replace_file(*path, [&](int fd) { return write_all(fd, bytes, *path); });
}

size_t remove_stale_temp_files(const std::filesystem::path& dir) {
    size_t removed = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        auto pid = temp_name_pid(entry.path().filename().string());
        if (!pid || *pid == ::getpid() || process_alive(*pid)) continue;
        std::error_code type_ec;
        if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
        if (std::filesystem::remove(entry.path(), type_ec)) ++removed;
    }
    return removed;
}

std::expected<std::optional<std::string>, std::string> read_file(const std::filesystem::path& path,
                                                                 size_t max_bytes) {
    auto opened = open_regular(path);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::optional<std::string>{};
    const int fd = **opened;
    const FdCloser closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(errno_text("stat", path));
    auto too_large = [&] {
        return std::unexpected("read " + path.string() + ": larger than " + std::to_string(max_bytes) + " bytes");
    };
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_large();
    std::string out;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[64 * 1024];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(errno_text("read", path));
        if (n == 0) break;
        // The file may grow after the size was taken.
        if (static_cast<size_t>(n) > max_bytes - out.size()) return too_large();
        out.append(buf, static_cast<size_t>(n));
    }
    return std::optional<std::string>(std::move(out));
}

std::expected<void, std::string> keep_as_backup(const std::filesystem::path& path,
                                                const std::optional<std::string>& text) {
    auto bak = path;
    bak += ".bak";
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) {
        if (text) return write_file_atomic(bak, *text);
        // The data folder's own entry, whatever it is, moves aside whole within the folder.
        std::filesystem::rename(path, bak, ec);
        if (ec) return std::unexpected("keep " + bak.string() + ": " + ec.message());
        return {};
    }
    // Through a link only a regular file is kept, and by a copy beside the link: its target
    // belongs to whoever made the link and stays where it is.
    auto from = write_target(path);
    if (!from) return std::unexpected("keep " + from.error());
    if (text) return write_file_atomic(bak, *text);
    auto opened = open_regular(*from);
    if (!opened || !*opened)
        return std::unexpected("keep " + bak.string() + ": " + (opened ? from->string() + " is gone" : opened.error()));
    const FdCloser closer{**opened};
    std::lock_guard guard(path_mutex(bak));
    auto to = write_target(bak);
    if (!to) return std::unexpected("keep " + to.error());
    return replace_file(*to, [&](int out) -> std::expected<void, std::string> {
        char buf[64 * 1024];
        for (;;) {
            ssize_t n = ::read(closer.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(errno_text("read", *from));
            if (n == 0) return {};
            if (auto w = write_all(out, {buf, static_cast<size_t>(n)}, *to); !w) return w;
        }
    });
}

}  // namespace mirun::base
