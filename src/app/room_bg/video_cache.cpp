/*
 * Keeps background videos on disk under the SHA-256 of their own bytes, so equal content shares
 * one file. An import writes its input to a temporary file in the cache folder, has the encoder
 * produce a second one, hashes that result and renames it into place. Listing takes just
 * hash-named .mp4 files, so temporaries add nothing to the total and are left to the sweep.
 * Eviction goes by modified time, which the player refreshes when it starts a video.
 */
#include "app/room_bg/video_cache.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <system_error>

#include "app/config/config.hpp"
#include "app/room_bg/video_meta.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"
#include "base/log.hpp"
#include "encode/bg_video.hpp"

namespace mirun::app::room_bg {

namespace fs = std::filesystem;

// Creates the folder when it is absent, so even a lookup such as video_cached can bring it into
// being. Without a data folder, or when creation fails, callers get nullopt.
std::optional<fs::path> video_cache_dir() {
    auto data = app::data_dir();
    if (!data) return std::nullopt;
    fs::path dir = *data / "bgvideo";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir, ec)) return std::nullopt;
    return dir;
}

// The hash is checked before the folder is asked for, so a malformed one leaves the disk
// untouched.
std::optional<fs::path> video_cache_path(std::string_view hash) {
    if (!valid_video_hash(hash)) return std::nullopt;
    auto dir = video_cache_dir();
    if (!dir) return std::nullopt;
    return *dir / fmt::format("{}.mp4", hash);
}

bool video_cached(std::string_view hash) {
    auto p = video_cache_path(hash);
    std::error_code ec;
    return p && fs::is_regular_file(*p, ec);
}

// Two lower-case digits per byte, zero-padded (10 becomes "0a"), turn the 32-byte digest into the
// 64 characters valid_video_hash requires.
std::string video_hash_hex(std::span<const uint8_t> bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(bytes.data(), bytes.size(), d);
    std::string out;
    out.reserve(64);
    for (unsigned char c : d) out += fmt::format("{:02x}", c);
    return out;
}

// The "tmp-" prefix is what the sweep looks for, and it can't pass as a hash, so the listing skips
// such files. The tag keeps two names apart even when both get the same clock reading, as the "in"
// and "out" of one import might.
fs::path temp_video_name(const fs::path& dir, std::string_view tag) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return dir / fmt::format("tmp-{}-{}-{}.mp4", ::getpid(), ns < 0 ? 0 : ns, tag);
}

std::vector<VideoCacheEntry> list_video_cache(const fs::path& dir) {
    std::vector<VideoCacheEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (p.extension() != ".mp4" || !valid_video_hash(p.stem().string())) continue;
        // Separate codes, because a later successful call would clear an earlier failure held in a
        // shared one. A file that vanishes during the scan is skipped.
        std::error_code e1, e2, e3;
        if (!it->is_regular_file(e1)) continue;
        auto size = it->file_size(e2);
        auto mtime = it->last_write_time(e3);
        if (e1 || e2 || e3) continue;
        out.push_back({p, mtime, size, p.stem().string()});
    }
    return out;
}

uint64_t count_cached_videos() {
    auto dir = video_cache_dir();
    return dir ? list_video_cache(*dir).size() : 0;
}

// Protected files still count toward the total, so the folder can stay above the bound when they
// alone exceed it.
void evict_video_cache(SharedState& st, const std::string& keep) {
    auto dir = video_cache_dir();
    if (!dir) return;
    std::vector<std::string> protect{keep};
    // These locks are taken one after another and not held together, so no lock order arises
    // between the cells.
    if (auto v = *st.room_bg.my_room_bg_video.lock()) protect.push_back(v->hash);
    if (auto p = st.room_bg.roombg_video.lock()->playing_hash; !p.empty()) protect.push_back(p);
    if (auto r = st.room_bg.remembered_room_bg.lock(); *r && (*r)->video) protect.push_back((*r)->video->hash);
    auto list = list_video_cache(*dir);
    uint64_t total = 0;
    for (const auto& e : list) total += e.size;
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.modified < b.modified; });
    uint64_t removed = 0;
    for (const auto& e : list) {
        // Tested before each removal, so a total of exactly the bound removes nothing.
        if (total <= kVideoCacheMaxBytes) break;
        if (std::find(protect.begin(), protect.end(), e.hash) != protect.end()) continue;
        std::error_code ec;
        // The total drops just for a file that was really deleted; one that can't be removed makes
        // the next oldest go instead.
        if (fs::remove(e.path, ec) && !ec) {
            total -= e.size;
            ++removed;
        }
    }
    if (removed > 0 && config::roombg_debug_enabled())
        base::log::info(kVideoTarget, "roombgv: cache evict removed={}", removed);
}

void sweep_temp_videos() {
    auto dir = video_cache_dir();
    if (!dir) return;
    std::error_code ec;
    // Paths are gathered first so that the folder isn't changed while it is being iterated.
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("tmp-")) stale.push_back(it->path());
    for (const auto& p : stale) fs::remove(p, ec);
}

bool write_temp_file(const fs::path& path, std::span<const uint8_t> bytes) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        // Writes are buffered, so a full disk may show up at the flush and not before. The
        // enclosing block closes the stream before the removal below, which Windows needs.
        if (f && f.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size())) && f.flush())
            return true;
    }
    std::error_code ec;
    fs::remove(path, ec);
    return false;
}

namespace {

std::optional<std::vector<uint8_t>> read_whole(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::vector<uint8_t> out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    return out;
}

// Leaves both temporary files to the caller, so the early returns need no cleanup. The hash and
// size describe the encoder's output, not the bytes handed in.
std::expected<RoomBgVideoMeta, std::string> import_steps(std::span<const uint8_t> bytes, const fs::path& in,
                                                         const fs::path& out) {
    if (!write_temp_file(in, bytes)) return std::unexpected(std::string("io"));
    auto info = encode::import_background_video(in.string(), out.string());
    if (!info) return std::unexpected(std::string(encode::to_string(info.error())));
    auto data = read_whole(out);
    if (!data) return std::unexpected(std::string("io"));
    RoomBgVideoMeta m{video_hash_hex(*data), data->size(), info->width, info->height,
                      static_cast<uint32_t>(info->duration_ms)};
    auto dest = video_cache_path(m.hash);
    if (!dest) return std::unexpected(std::string("io"));
    std::error_code ec;
    // A file already stored under this hash is kept along with its modified time, and the caller
    // then deletes the unused output.
    if (!fs::is_regular_file(*dest, ec)) {
        fs::rename(out, *dest, ec);
        if (ec) return std::unexpected(std::string("io"));
    }
    return m;
}

}  // namespace

std::expected<RoomBgVideoMeta, std::string> import_room_bg_video(std::span<const uint8_t> bytes) {
    // Checked before the folder is created: 8,000,000 bytes pass, 8,000,001 are refused with
    // nothing written.
    if (bytes.size() > kImportMaxBytes) return std::unexpected(std::string("too-large"));
    auto dir = video_cache_dir();
    if (!dir) return std::unexpected(std::string("io"));
    const fs::path in = temp_video_name(*dir, "in"), out = temp_video_name(*dir, "out");
    auto r = import_steps(bytes, in, out);
    std::error_code ec;
    // Runs after success and failure alike. After a rename the output path no longer exists, and
    // removing it does nothing.
    fs::remove(in, ec);
    fs::remove(out, ec);
    if (config::roombg_debug_enabled()) {
        if (r)
            base::log::info(kVideoTarget, "roombgv: import ok hash={} size={} w={} h={} dur_ms={}", r->hash, r->size,
                            r->w, r->h, r->dur_ms);
        else
            base::log::info(kVideoTarget, "roombgv: import failed e={}", r.error());
    }
    return r;
}

}  // namespace mirun::app::room_bg
