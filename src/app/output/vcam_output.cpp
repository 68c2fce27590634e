#include "app/output/vcam_output.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/config/config.hpp"
#include "app/diag/obs_check.hpp"
#include "app/layers/canvas.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "render/gpu_compositor.hpp"

namespace mirun::app {

namespace {
constexpr std::string_view kTarget = "mirun_app::vcam";
}  // namespace

// A queue with room for one frame. A frame queued before the close is still delivered.
class VcamFrameQueue {
public:
    // False when the frame was dropped (a frame waits, or the receiver has ended).
    bool try_send(VcamFrame f) {
        std::lock_guard lock(mu_);
        if (slot_ || receiver_gone_ || closed_) return false;
        slot_ = std::move(f);
        cv_.notify_one();
        return true;
    }
    std::optional<VcamFrame> recv() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return slot_ || closed_; });
        return std::exchange(slot_, std::nullopt);
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_one();
    }
    void receiver_ended() {
        std::lock_guard lock(mu_);
        receiver_gone_ = true;
        slot_.reset();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<VcamFrame> slot_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

namespace {

void vcam_send_loop(std::shared_ptr<VcamFrameQueue> rx, platform::vcam::VirtualCamera camera) {
    struct Ended {
        VcamFrameQueue& q;
        ~Ended() { q.receiver_ended(); }
    } ended{*rx};
    while (auto frame = rx->recv()) {
        if (auto sent = camera.send(frame->pixels, frame->bgra); !sent)
            base::log::warn(kTarget, "vcam send 失敗: {}", sent.error());
    }
    // `camera` is released here, before the thread ends.
}

bool create_output(SharedState& state, VcamOutput& out, uint32_t rate) {
    auto make = out.make_camera ? out.make_camera : CameraFactory(&platform::vcam::VirtualCamera::create);
    auto camera = make(out.width, out.height, static_cast<float>(rate));
    if (!camera) {
        base::log::warn(kTarget, "仮想カメラ初期化失敗: {}", camera.error());
        // What the camera needs here is a system device, not a file of ours: the text says how to
        // get it, and there is no folder worth opening.
        *state.toast.lock() = platform::vcam::setup_advice();
        state.compose.vcam.store(false);
        return false;
    }
    base::log::info(kTarget, "仮想カメラ出力 開始 ({}x{}) {}fps", out.width, out.height, rate);
    out.last_fps = rate;
    auto queue = std::make_shared<VcamFrameQueue>();
    auto cam = std::make_shared<platform::vcam::VirtualCamera>(std::move(*camera));
    auto body = [queue, cam] { vcam_send_loop(queue, std::move(*cam)); };
    auto thread = out.start_thread ? out.start_thread("vcam-send", body) : base::spawn_thread("vcam-send", body);
    if (!thread) {
        // The compositor thread carries every output: losing the camera must not end it.
        base::log::warn(kTarget, "spawn vcam-send thread 失敗: {}", thread.error());
        *state.toast.lock() = kVcamThreadToast;
        state.compose.vcam.store(false);
        return false;  // the camera is released with the last reference to it, here
    }
    out.tx_ = std::move(queue);
    out.thread_ = std::move(*thread);
    return true;
}

void send_frame(VcamOutput& out, render::GpuCompositor* gpu, std::span<const uint8_t> cpu_canvas, uint64_t frames) {
    VcamFrame f;
    if (gpu) {
        auto back = gpu->readback_vcam_frame();
        if (!back) {
            base::log::warn(kTarget, "vcam readback 失敗: {}", back.error());
            return;
        }
        f.bgra = back->format == base::kFormatBgra;
        f.pixels = std::move(back->data);
    } else {
        f.pixels.assign(cpu_canvas.begin(), cpu_canvas.end());
    }
    log_vcam_health(frames, f.pixels);
    (void)out.tx_->try_send(std::move(f));
}

}  // namespace

VcamOutput::VcamOutput() : width(canvas_size().width), height(canvas_size().height) {}
VcamOutput::~VcamOutput() { stop(); }

void VcamOutput::stop() {
    if (auto tx = std::exchange(tx_, nullptr)) tx->close();
    // The old camera must be gone before a new one is made: the library allows one at a time.
    if (thread_.joinable()) thread_.join();
}

void run_vcam_output(SharedState& state, VcamOutput& out, uint32_t rate, render::GpuCompositor* gpu,
                     std::span<const uint8_t> cpu_canvas, uint64_t frames) {
    const bool on = state.compose.vcam.load();
    if (out.running()) {
        if (rate != out.last_fps) {
            base::log::info(kTarget, "出力FPS 変更 {} → {}: 仮想カメラを作り直す", out.last_fps, rate);
            out.stop();
            if (!on || !create_output(state, out, rate)) return;
        } else if (!on) {
            base::log::info(kTarget, "仮想カメラ出力 停止");
            out.stop();
            return;
        }
    } else if (!on || !create_output(state, out, rate)) {
        return;
    }
    send_frame(out, gpu, cpu_canvas, frames);
}

void log_vcam_health(uint64_t frames, std::span<const uint8_t> pixels) {
    if (frames % 300 != 0) return;
    if (!config::vcam_debug_enabled()) return;
    const size_t n = std::max<size_t>(1, pixels.size() / 4);
    uint64_t sum[3] = {0, 0, 0};
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        sum[0] += pixels[i + 2];
        sum[1] += pixels[i + 1];
        sum[2] += pixels[i];
    }
    base::log::info(kTarget, "vcam health avg=[{}, {}, {}] frames={}", sum[0] / n, sum[1] / n, sum[2] / n, frames);
}

void check_vcam_elevation(SharedState&, const platform::system::SystemInfo& sys) {
    // The camera here is a v4l2loopback device, which an OBS of any user reads, the superuser's
    // too: nothing to tell the user, only what runs goes to the log.
    if (const auto obs = obs_elevation_text(sys))
        base::log::info(kTarget, "仮想カメラ: OBS pid={} {}", obs->first, obs->second);
}

}  // namespace mirun::app
