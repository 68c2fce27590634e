#pragma once
// The content-addressed background-video cache: bgvideo/<sha256>.mp4 in the data folder, at most
// 200 MiB, least recently played first out; and the import of the user's own video into it.
#include "app/room_bg/cells/room_bg_cells.hpp"
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>


namespace mirun::app {
struct SharedState;
}

namespace mirun::app::room_bg {

inline constexpr uint64_t kVideoCacheMaxBytes = 209'715'200;
inline constexpr uint64_t kImportMaxBytes = 8'000'000;

struct VideoCacheEntry {
    std::filesystem::path path;
    std::filesystem::file_time_type modified;
    uint64_t size = 0;
    std::string hash;
};

std::optional<std::filesystem::path> video_cache_dir();
std::optional<std::filesystem::path> video_cache_path(std::string_view hash);
bool video_cached(std::string_view hash);  // a regular file at the hash's cache path
std::string video_hash_hex(std::span<const uint8_t> bytes);
std::filesystem::path temp_video_name(const std::filesystem::path& dir, std::string_view tag);
std::vector<VideoCacheEntry> list_video_cache(const std::filesystem::path& dir);
uint64_t count_cached_videos();
void evict_video_cache(SharedState& state, const std::string& keep);
// Removes the temporary files a killed receive or import left behind.
void sweep_temp_videos();
// Writes `bytes` to a file, removing it again when the write fails.
bool write_temp_file(const std::filesystem::path& path, std::span<const uint8_t> bytes);
std::expected<RoomBgVideoMeta, std::string> import_room_bg_video(std::span<const uint8_t> bytes);

}  // namespace mirun::app::room_bg
