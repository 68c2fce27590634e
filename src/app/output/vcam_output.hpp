#pragma once
// The canvas as a virtual camera: each compositor tick decides whether a camera should run,
// creates or re-creates it, and offers the tick's canvas to the "vcam-send" thread that owns the
// camera. At most one frame waits; newer frames are dropped while the camera is busy.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/system/system.hpp"
#include "base/threads.hpp"
#include "platform/vcam/vcam.hpp"

namespace mirun::render {
class GpuCompositor;
}

namespace mirun::app {

struct SharedState;

struct VcamFrame {
    std::vector<uint8_t> pixels;  // width x height x 4, top row first
    bool bgra = true;
};

using CameraFactory =
    std::function<std::expected<platform::vcam::VirtualCamera, std::string>(uint32_t, uint32_t, float)>;
using ThreadStarter = std::function<std::expected<base::Thread, std::string>(std::string, std::function<void()>)>;

// Shown when the camera was made but its sending thread could not be started.
inline constexpr const char* kVcamThreadToast = "仮想カメラを開始できません（送信スレッドを起動できませんでした）。";

class VcamFrameQueue;

// The compositor thread's camera slot, with the rate its camera was created at.
struct VcamOutput {
    VcamOutput();
    ~VcamOutput();  // stops a running camera
    VcamOutput(const VcamOutput&) = delete;
    VcamOutput& operator=(const VcamOutput&) = delete;

    bool running() const { return tx_ != nullptr; }
    // Closes the queue and waits for "vcam-send" to end, so its camera is released.
    void stop();

    uint32_t last_fps = 30;
    uint32_t width, height;     // the process-wide canvas size
    CameraFactory make_camera;  // VirtualCamera::create unless a test gives its own
    ThreadStarter start_thread;  // base::spawn_thread unless a test gives its own

    std::shared_ptr<VcamFrameQueue> tx_;
    base::Thread thread_;
};

// One tick: `gpu` when composing on the GPU (its canvas is read back), else `cpu_canvas` (BGRA).
void run_vcam_output(SharedState& state, VcamOutput& out, uint32_t rate, render::GpuCompositor* gpu,
                     std::span<const uint8_t> cpu_canvas, uint64_t frames);
// Every 300th frame with MIRUN_VCAM_DEBUG set: the means of bytes 2, 1 and 0 of the pixels.
void log_vcam_health(uint64_t frames, std::span<const uint8_t> pixels);
// Whether OBS runs and as whom, to the log. A camera registered for one user only would not reach
// an OBS run as the superuser; a loopback device reaches every user, so nobody is told anything.
void check_vcam_elevation(SharedState& state, const platform::system::SystemInfo& sys);

}  // namespace mirun::app
