#pragma once
// Limits on what members may upload (session logs, ICE statistics): a size per upload, a number
// per address and minute, and a total on disk.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::room_service {

// A session log with its full timeline and a diagnostics report fits several times over.
inline constexpr uint64_t kUploadMaxBytes = 8u << 20;
inline constexpr uint64_t kUploadQuotaBytes = 256u << 20;
inline constexpr size_t kUploadsPerMinute = 10;

// At most `per_minute` uploads from one address in any 60 seconds.
class UploadRate {
public:
    using Clock = std::function<int64_t()>;  // milliseconds
    explicit UploadRate(Clock now, size_t per_minute = kUploadsPerMinute);
    // Counts the attempt when it is allowed.
    bool allow(const std::string& address);

private:
    Clock now_;
    size_t per_minute_;
    std::map<std::string, std::deque<int64_t>> recent_;
    int64_t last_sweep_ = 0;
};

// Keeps uploads under DIR/<kind>/. After each one, the oldest files of all kinds go until the
// kinds' folders together hold at most `quota` bytes; the upload just kept always stays.
class UploadStore {
public:
    UploadStore(std::filesystem::path dir, std::vector<std::string> kinds, uint64_t quota = kUploadQuotaBytes);
    std::expected<std::filesystem::path, std::string> store(std::string_view kind, std::string_view body, int64_t now_ms);

private:
    void enforce_quota(const std::filesystem::path& keep);

    std::filesystem::path dir_;
    std::vector<std::string> kinds_;
    uint64_t quota_;
    uint64_t seq_ = 0;
};

}  // namespace mirun::room_service
