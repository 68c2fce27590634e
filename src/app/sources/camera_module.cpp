/*
 * Wraps the capture layer's cameras and cutout worker in the application's own interfaces and
 * fills a CameraBackend with functions to open, cut out and list. Opening gives either a picture
 * loaded from a configured PNG or a real device, and the caller reads both through the same
 * take_frame. Each wrapper owns what it wraps, so dropping the wrapper ends that ownership.
 */
#include "app/sources/camera_module.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/config/config.hpp"
#include "capture/camcut/camcut_worker.hpp"
#include "capture/camcut/fake_camera.hpp"
#include "capture/camera.hpp"

namespace mirun::app::sources {
namespace {

class FakeCameraSource : public CameraCapture {
public:
    explicit FakeCameraSource(base::VideoFrame frame) : camera_{std::move(frame), std::nullopt} {}
    std::optional<base::VideoFrame> take_frame() override {
        return capture::pace_fake_camera_frame(camera_, std::chrono::steady_clock::now());
    }

private:
    capture::FakeCamera camera_;
};

class DeviceCameraSource : public CameraCapture {
public:
    explicit DeviceCameraSource(std::unique_ptr<capture::CameraCapture> c) : capture_(std::move(c)) {}
    std::optional<base::VideoFrame> take_frame() override { return capture_->take_frame(); }

private:
    std::unique_ptr<capture::CameraCapture> capture_;
};

class Cutout : public CutoutWorker {
public:
    explicit Cutout(capture::CamcutHandle h) : handle_(std::move(h)) {}
    // The caller gives up its frame in either case; an empty result means the exchange had nothing
    // to hand back.
    std::optional<CutoutResult> exchange(base::VideoFrame frame) override {
        auto r = capture::exchange_camcut(handle_, std::move(frame));
        if (!r) return std::nullopt;
        return CutoutResult{std::move(r->frame), r->cut};
    }
    std::optional<std::string> error() const override { return handle_.error; }

private:
    capture::CamcutHandle handle_;
};

// The capture layers open sources off the compositor thread; this waits for the camera's own
// thread to answer or time out.
std::expected<std::unique_ptr<CameraCapture>, std::string> open_camera(uint32_t index, bool selected) {
    // A configured picture takes the place of any device, so index and selected are not used. If
    // it cannot be loaded, opening fails and does not fall back to a device.
    if (auto path = config::fake_camera()) {
        auto frame = capture::load_fake_camera_png(*path);
        if (!frame) return std::unexpected(frame.error());
        return std::make_unique<FakeCameraSource>(std::move(*frame));
    }
    auto cap = capture::CameraCapture::start(index, selected, platform::camera::v4l2_backend());
    // Blocks the calling thread in 10 ms steps and has no limit of its own; it ends when poll_open
    // no longer reports opening.
    while (cap->poll_open() == capture::CameraCapture::Open::opening)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (cap->poll_open() == capture::CameraCapture::Open::failed) return std::unexpected(cap->open_error());
    return std::make_unique<DeviceCameraSource>(std::move(cap));
}

}  // namespace

CameraBackend camera_backend() {
    CameraBackend b;
    b.open = open_camera;
    // The two settings are read at each spawn, not when the backend is built. This function has no
    // error path of its own; worker trouble is read later through error().
    b.spawn_cutout = []() -> std::expected<std::unique_ptr<CutoutWorker>, std::string> {
        return std::make_unique<Cutout>(capture::spawn_camcut_worker(
            {.broken = config::camcut_break_enabled(), .debug = config::camcut_debug_enabled()}));
    };
    b.list = []() -> std::expected<std::vector<std::string>, std::string> {
        auto cams = capture::list_cameras(*platform::camera::v4l2_backend());
        if (!cams) return std::unexpected(cams.error());
        std::vector<std::string> out;
        // The number is the camera's own index and not its position in this list, so the numbers
        // may have gaps.
        for (const auto& c : *cams) out.push_back(fmt::format("{}: {}", c.index, c.name));
        return out;
    };
    return b;
}

}  // namespace mirun::app::sources
