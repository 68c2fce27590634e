#include "uploads.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/files.hpp"
#include "service_log.hpp"

namespace mirun::room_service {

namespace fs = std::filesystem;

constexpr int64_t kMinuteMs = 60'000;

UploadRate::UploadRate(Clock now, size_t per_minute) : now_(std::move(now)), per_minute_(per_minute) {}

bool UploadRate::allow(const std::string& address) {
    const int64_t now = now_();
    auto expire = [now](std::deque<int64_t>& times) {
        while (!times.empty() && now - times.front() >= kMinuteMs) times.pop_front();
    };
    // Addresses that stopped uploading are forgotten, so the table stays as small as the last minute.
    if (now - last_sweep_ >= kMinuteMs) {
        for (auto it = recent_.begin(); it != recent_.end();) {
            expire(it->second);
            it = it->second.empty() ? recent_.erase(it) : std::next(it);
        }
        last_sweep_ = now;
    }
    auto& times = recent_[address];
    expire(times);
    if (times.size() >= per_minute_) return false;
    times.push_back(now);
    return true;
}

UploadStore::UploadStore(fs::path dir, std::vector<std::string> kinds, uint64_t quota)
    : dir_(std::move(dir)), kinds_(std::move(kinds)), quota_(quota) {}

std::expected<fs::path, std::string> UploadStore::store(std::string_view kind, std::string_view body, int64_t now_ms) {
    auto folder = dir_ / std::string(kind);
    std::error_code ec;
    fs::create_directories(folder, ec);
    auto path = folder / fmt::format("{:013}-{:06}.json", now_ms, seq_++);
    if (auto w = base::write_file_atomic(path, body); !w) return std::unexpected(w.error());
    enforce_quota(path);
    return path;
}

void UploadStore::enforce_quota(const fs::path& keep) {
    struct File {
        fs::file_time_type time;
        fs::path path;
        uint64_t size;
    };
    std::vector<File> files;
    uint64_t total = 0;
    for (const auto& kind : kinds_) {
        std::error_code ec;
        for (fs::directory_iterator it(dir_ / kind, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec)) continue;
            uint64_t size = it->file_size(fec);
            if (fec) continue;
            files.push_back({it->last_write_time(fec), it->path(), size});
            total += size;
        }
    }
    if (total <= quota_) return;
    std::sort(files.begin(), files.end(), [](const File& a, const File& b) {
        return a.time != b.time ? a.time < b.time : a.path.filename() < b.path.filename();
    });
    for (const auto& f : files) {
        if (total <= quota_) break;
        if (f.path == keep) continue;
        std::error_code ec;
        if (fs::remove(f.path, ec)) {
            total -= f.size;
            log::info("removed an old upload to stay within the quota file={} bytes={}", f.path.string(), f.size);
        }
    }
}

}  // namespace mirun::room_service
