#pragma once
// Photos of the canvas: a shot is armed with a self-timer of up to 10 s, fired by the compositor
// on the first tick at or after its time, and written as a PNG by a "photo-save" thread so the
// compositor never waits for the disk. One shot at a time; a new one is refused while one counts
// or saves and for 1.5 s after the last arming.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::app {

struct SharedState;
struct PhotoState;

inline constexpr std::string_view kPhotoBusy = "撮影中です";

struct PhotoStatus {
    bool counting = false;
    uint32_t remaining_ms = 0;
    uint32_t total_ms = 0;
    uint64_t seq = 0;
    bool last_ok = false;
    std::string last_file;
    std::string last_error;
};

// Whether a new shot must be refused now (counting, saving, or armed less than 1.5 s ago).
bool photo_busy(const PhotoState& photo, std::chrono::steady_clock::time_point now);
// Starts a countdown of min(sec, 10) seconds; false when photos are off or the shot is refused.
// `src` ("local" or "host") only goes to the log.
bool arm_photo(SharedState& state, uint32_t sec, std::string_view src);
// True exactly once per armed shot, on the first call at or after its time.
bool photo_due(SharedState& state);
// Drops a running countdown; a shot already saving is not affected.
void cancel_photo(SharedState& state);
// Records the outcome of a fired shot: the saved file name, or the error text.
void finish_photo(SharedState& state, const std::expected<std::string, std::string>& outcome);
void photo_fail(SharedState& state, const std::string& error);
PhotoStatus photo_status(SharedState& state);

// Starts "photo-save" with the frame; `premultiplied` for the GPU canvas.
void start_photo_save(std::shared_ptr<SharedState> state, base::VideoFrame frame, bool premultiplied);
// Waits at most `limit` for photos being saved; false when one was still being written.
bool wait_for_photo_saves(std::chrono::milliseconds limit);

// MIRUN_PHOTO_DIR when set and not empty, else Pictures/Mirun, else the executable's folder's
// "photos", else "photos".
std::filesystem::path photo_dir();
// "Mirun_YYYYMMDD_HHMMSS.png" of a local time.
std::string photo_file_name(const std::tm& local);
// The name itself when no such file exists in `dir`, else the first free "_2", "_3", ...
std::filesystem::path unique_photo_path(const std::filesystem::path& dir, const std::string& name);
// R, G, B, A bytes; premultiplied colour is divided back by alpha (rounded).
std::vector<uint8_t> photo_pixels_rgba(const base::VideoFrame& frame, bool premultiplied);
// An 8-bit RGBA PNG written whole to a temporary file and renamed into place.
std::expected<void, std::string> write_photo_png(const std::filesystem::path& path, const std::vector<uint8_t>& rgba,
                                                 uint32_t width, uint32_t height);
// The body of "photo-save", run on the calling thread.
void save_photo(SharedState& state, const base::VideoFrame& frame, bool premultiplied);

}  // namespace mirun::app
