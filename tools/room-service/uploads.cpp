/*
 * Limits uploads in two independent ways: a count per address over a moving minute, kept in
 * memory, and a byte quota on disk, shared out by sender. The store keeps no index: each call
 * scans the folders again and reads time and sender back from the file names, so its accounting
 * carries over a restart. It then picks the files to give up, writes the new one and only after
 * that deletes. The name format written by store() and the parsing in held() must therefore change
 * together.
 */
#include "uploads.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "base/files.hpp"
#include "service_log.hpp"

namespace mirun::room_service {

namespace fs = std::filesystem;

constexpr int64_t kMinuteMs = 60'000;

UploadRate::UploadRate(Clock now, size_t per_minute) : now_(std::move(now)), per_minute_(per_minute) {}

// Keeps the times of allowed uploads, oldest first, and drops those 60 seconds old or more before
// counting. A refused attempt is not recorded, so retrying does not lengthen the wait. With ten
// allowed at 0 to 9'000 ms, 59'999 is refused; at 60'000 the first one drops out and one more
// fits.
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
    // The sweep runs at most once a minute, so this address's own times still have to be expired
    // here.
    expire(times);
    if (times.size() >= per_minute_) return false;
    times.push_back(now);
    return true;
}

std::string upload_owner(std::string_view address) {
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address(std::string(address), ec);
    if (ec) return "unknown";
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) return a.to_string();
    auto bytes = a.to_v6().to_bytes();
    // Clearing the lower 8 of 16 bytes leaves the 64-bit network: "2001:db8::1" and
    // "2001:db8::ffff:2" both end up as "2001_db8__".
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    auto text = boost::asio::ip::address_v6(bytes).to_string();
    std::replace(text.begin(), text.end(), ':', '_');
    return text;
}

UploadStore::UploadStore(fs::path dir, std::vector<std::string> kinds, uint64_t quota)
    : dir_(std::move(dir)), kinds_(std::move(kinds)), quota_(quota) {}

// Every upload on disk with its time and owner from its name ("<ms>-<seq>-<owner>.json"); a file
// named otherwise has no owner and the time it was last written.
std::vector<UploadStore::Held> UploadStore::held() const {
    std::vector<Held> files;
    for (const auto& kind : kinds_) {
        std::error_code ec;
        // A kind whose folder does not exist yet sets ec, and the loop passes over it as empty.
        for (fs::directory_iterator it(dir_ / kind, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code fec;
            if (!it->is_regular_file(fec) || it->is_symlink(fec)) continue;
            uint64_t size = it->file_size(fec);
            if (fec) continue;
            Held h{0, it->path(), size, ""};
            const auto stem = it->path().stem().string();
            const auto first = stem.find('-'), second = stem.find('-', first + 1);
            // With no '-' in the name, first is npos, and min() keeps the parse within the stem.
            auto [end_time, time_ec] = std::from_chars(stem.data(), stem.data() + std::min(first, stem.size()), h.time_ms);
            if (time_ec == std::errc{} && end_time == stem.data() + first && second != std::string::npos) {
                h.owner = stem.substr(second + 1);
            } else {
                auto mtime = it->last_write_time(fec);
                h.time_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                fs::file_time_type::clock::to_sys(mtime).time_since_epoch())
                                .count();
            }
            files.push_back(std::move(h));
        }
    }
    // Oldest first is what both loops in store() rely on; within one millisecond the zero-padded
    // sequence number decides.
    std::sort(files.begin(), files.end(), [](const Held& a, const Held& b) {
        return a.time_ms != b.time_ms ? a.time_ms < b.time_ms : a.path.filename() < b.path.filename();
    });
    return files;
}

std::expected<fs::path, UploadStore::Refused> UploadStore::store(std::string_view kind, std::string_view body,
                                                                 int64_t now_ms, std::string_view address) {
    const std::string owner = upload_owner(address);
    const uint64_t share = quota_ / kUploadSharesOfQuota;
    // Past this check, removing the sender's own files is always enough to fit the new one into
    // its share.
    if (body.size() > share) return std::unexpected(Refused{Refused::Why::too_large, "larger than one address's share"});
    // Which files go once this one is kept: first the sender's own oldest beyond its share, then,
    // while the total is still over, anyone's past their keeping time.
    auto files = held();
    uint64_t total = 0, own = 0;
    for (const auto& f : files) {
        total += f.size;
        if (f.owner == owner) own += f.size;
    }
    std::vector<const Held*> going;
    for (const auto& f : files) {
        // With a share of 1000 and two files of 400 held, a third makes 1200, so the oldest goes
        // and 800 remain.
        if (own + body.size() <= share) break;
        if (f.owner != owner) continue;
        going.push_back(&f);
        own -= f.size;
        total -= f.size;
    }
    for (const auto& f : files) {
        // The files are sorted by time, so the first one still within its keeping time ends the
        // search.
        if (total + body.size() <= quota_ || now_ms - f.time_ms < kUploadKeptMs) break;
        // A file already chosen has been taken off the total and must not be subtracted twice.
        if (std::find(going.begin(), going.end(), &f) != going.end()) continue;
        going.push_back(&f);
        total -= f.size;
    }
    // Refusing here leaves the disk untouched, since so far files have only been chosen.
    if (total + body.size() > quota_) return std::unexpected(Refused{Refused::Why::full, "the upload quota is full"});

    auto folder = dir_ / std::string(kind);
    std::error_code ec;
    fs::create_directories(folder, ec);
    // The sequence number keeps apart uploads by one sender in the same millisecond.
    auto path = folder / fmt::format("{:013}-{:06}-{}.json", now_ms, seq_++, owner);
    // Writing comes before removing, so a failed write costs no older upload; in between, the
    // folders may briefly hold more than the quota.
    if (auto w = base::write_file_atomic(path, body); !w) return std::unexpected(Refused{Refused::Why::not_written, w.error()});
    for (const Held* f : going) {
        if (fs::remove(f->path, ec))
            log::info("removed an old upload to stay within the quota file={} bytes={}", f->path.string(), f->size);
    }
    return path;
}

}  // namespace mirun::room_service
