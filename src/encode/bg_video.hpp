#pragma once
// Room-background videos: the acceptance checks, the video-only remux into the cache, and an
// endlessly looping software player. FFmpeg types stay in the .cpp.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mirun::encode {

inline constexpr const char* kBgVideoTarget = "mirun_encode::bgvideo";
inline constexpr uint64_t kBgVideoMaxBytes = 8'000'000;

enum class BgVideoError { open_failed, no_video, not_h264, bad_pixfmt, too_large, too_long, too_big, io, decode_failed };
std::string_view to_string(BgVideoError e);

struct BgVideoInfo {
    double fps = 30;
    uint64_t size = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t duration_ms = 0;
};

// One decoded picture: BGRA, width x 4 bytes per row, top row first.
struct BgFrame {
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

std::expected<BgVideoInfo, BgVideoError> probe_background_video(const std::string& path);
// Copies the H.264 stream of `src` into a new MP4 at `dst` without re-encoding; `dst` is deleted on failure.
std::expected<BgVideoInfo, BgVideoError> import_background_video(const std::string& src, const std::string& dst);

class BgVideoPlayer {
public:
    static std::expected<BgVideoPlayer, BgVideoError> open(const std::string& path);
    BgVideoPlayer(BgVideoPlayer&&) noexcept;
    BgVideoPlayer& operator=(BgVideoPlayer&&) noexcept;
    ~BgVideoPlayer();

    // The next picture; at the end of the file it starts again from the top and counts a loop.
    std::expected<BgFrame, BgVideoError> next_frame();
    bool is_hardware() const { return false; }
    uint64_t loops() const;
    uint64_t order_violations() const;
    const BgVideoInfo& info() const;

    struct Impl;

private:
    explicit BgVideoPlayer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// One second divided by the player's frame rate, to the nearest nanosecond.
std::chrono::nanoseconds frame_interval(const BgVideoPlayer& player);

}  // namespace mirun::encode
