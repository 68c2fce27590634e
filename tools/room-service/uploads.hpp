#pragma once
// Limits on what members may upload (session logs, ICE statistics): a size per upload, a number
// per address and minute, a share of the disk per address, and a total on disk.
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
// What one address may hold of the quota: a few of its own latest uploads at the largest size.
inline constexpr uint64_t kUploadSharesOfQuota = 8;
// Uploads this old may make room for anyone's; younger ones only for their own sender's.
inline constexpr int64_t kUploadKeptMs = 7 * 24 * 3600 * 1000LL;
inline constexpr size_t kUploadsPerMinute = 10;

// Whose uploads count together: one IPv4 address, or one IPv6 network of 64 bits (what a single
// machine is handed). Only letters, digits, '.' and '_', so it can stand in a file name.
std::string upload_owner(std::string_view address);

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

// Keeps uploads under DIR/<kind>/, each named with its time and its sender's owner key. A sender's
// upload makes room by removing that sender's own oldest ones (across kinds) until it holds at
// most quota / kUploadSharesOfQuota; it never removes another's upload younger than
// kUploadKeptMs. When the kinds' folders together would go past `quota` even so, it is refused.
class UploadStore {
public:
    struct Refused {
        // full: the quota is taken by others' recent uploads
        enum class Why { too_large, full, not_written } why;
        std::string reason;
    };
    UploadStore(std::filesystem::path dir, std::vector<std::string> kinds, uint64_t quota = kUploadQuotaBytes);
    std::expected<std::filesystem::path, Refused> store(std::string_view kind, std::string_view body, int64_t now_ms,
                                                        std::string_view address);

private:
    struct Held {
        int64_t time_ms;
        std::filesystem::path path;
        uint64_t size;
        std::string owner;
    };
    std::vector<Held> held() const;

    std::filesystem::path dir_;
    std::vector<std::string> kinds_;
    uint64_t quota_;
    uint64_t seq_ = 0;
};

}  // namespace mirun::room_service
