#pragma once
// One camera as a stream of BGRA pictures: its own capture thread keeps only the newest picture
// in a slot the compositor takes from once per tick. Opening runs on that thread and the opener
// only polls, so a camera that hangs while opening, or in a read when it is dropped, never holds
// the compositor up: it is abandoned with a log line.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/threads.hpp"
#include "base/video_frame.hpp"
#include "platform/camera/camera.hpp"

namespace mirun::capture {

struct CameraInfo {
    std::string name;
    uint32_t index = 0;
};

// Names from the device, "Camera {i}" when a device has none.
std::expected<std::vector<CameraInfo>, std::string> list_cameras(platform::camera::Backend& backend);

// Copies height rows of width x 4 bytes from a picture whose rows lie |stride| apart (bottom row
// first when stride < 0) into a top-down frame with every fourth byte 255; nothing when the data is
// too short for that.
std::optional<base::VideoFrame> sample_to_frame(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                                int32_t stride);

// Answers camera-list requests on threads of its own, since a device can block its prober. One
// probe runs at a time and every request made meanwhile shares its answer; a request still unanswered
// at its deadline gets "camera list timed out" and the stuck probe is left to end by itself, so a
// hung device holds at most one thread.
class CameraListing {
public:
    using List = std::expected<std::vector<std::string>, std::string>;
    using Answer = std::function<void(List)>;
    CameraListing(std::function<List()> probe, std::chrono::steady_clock::duration timeout);
    // Returns at once; `answer` runs exactly once, on another thread (or here when none can start).
    void request(Answer answer);

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

struct CameraOpenInfo {
    std::string name;
    uint32_t width = 0, height = 0;
};

class CameraCapture {
public:
    enum class Open { opening, open, failed };

    // Starts the capture thread "camera-capture-{index}" and returns at once.
    static std::unique_ptr<CameraCapture> start(uint32_t index, bool prefer_720p,
                                                std::shared_ptr<platform::camera::Backend> backend,
                                                std::chrono::steady_clock::duration open_timeout = std::chrono::seconds(10));
    ~CameraCapture();
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;

    // Never waits: opening until the thread answers or the open time-out passes.
    Open poll_open();
    const std::string& open_error() const { return error_; }
    const CameraOpenInfo& info() const { return info_; }
    uint32_t index() const { return index_; }
    // The newest picture since the last take, if any.
    std::optional<base::VideoFrame> take_frame();

    struct Shared;

private:
    CameraCapture() = default;
    std::shared_ptr<Shared> shared_;
    base::Thread thread_;
    uint32_t index_ = 0;
    std::chrono::steady_clock::time_point deadline_;
    Open state_ = Open::opening;
    std::string error_;
    CameraOpenInfo info_;
};

}  // namespace mirun::capture
