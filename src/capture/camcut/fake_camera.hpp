#pragma once
// A PNG picture standing in for a camera: decoded once to an opaque BGRA frame, handed out at
// most once per 33 ms.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "base/video_frame.hpp"

namespace mirun::capture {

std::expected<base::VideoFrame, std::string> load_fake_camera_png(const std::string& path);

struct FakeCamera {
    base::VideoFrame frame;
    std::optional<std::chrono::steady_clock::time_point> last_emit;
};

std::optional<base::VideoFrame> pace_fake_camera_frame(FakeCamera& camera,
                                                       std::chrono::steady_clock::time_point now);

}  // namespace mirun::capture
