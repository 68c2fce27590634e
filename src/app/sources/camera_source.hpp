#pragma once
// What the capture layers need of a camera and of the person cut-out, supplied at start-up by the
// camera module. Until one is installed a camera source fails with a plain error text.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::app::sources {

// A running camera. Its destructor may block on a stuck device: it runs off the compositor thread.
class CameraCapture {
  public:
    virtual ~CameraCapture() = default;
    // The newest picture since the last call, if any; called once a tick.
    virtual std::optional<base::VideoFrame> take_frame() = 0;
};

struct CutoutResult {
    base::VideoFrame frame;
    bool alpha_applied = false;
};
// A person cut-out worker fed with the camera's pictures.
class CutoutWorker {
  public:
    virtual ~CutoutWorker() = default;
    // Hands over a picture and returns the newest result, if one is ready.
    virtual std::optional<CutoutResult> exchange(base::VideoFrame frame) = 0;
    // A failure the worker reported, or that it stopped.
    virtual std::optional<std::string> error() const = 0;
};

struct CameraBackend {
    // Opens camera `index`; `selected` is false for the game screen. May block for seconds.
    std::function<std::expected<std::unique_ptr<CameraCapture>, std::string>(uint32_t index, bool selected)>
        open;
    std::function<std::expected<std::unique_ptr<CutoutWorker>, std::string>()> spawn_cutout;
    // The cameras' labels, "{index}: {name}", in device order. May block on a stuck device.
    std::function<std::expected<std::vector<std::string>, std::string>()> list;
};

void set_camera_backend(CameraBackend backend);
// Fails with "camera capture is not available" while no backend is installed.
std::expected<std::unique_ptr<CameraCapture>, std::string> open_camera_source(uint32_t index, bool selected);
std::expected<std::unique_ptr<CutoutWorker>, std::string> spawn_camcut_worker();
std::expected<std::vector<std::string>, std::string> list_camera_labels();

}  // namespace mirun::app::sources
