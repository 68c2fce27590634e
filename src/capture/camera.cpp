/*
 * Lists cameras and captures from one of them on threads of their own, so that a device that hangs
 * doesn't hang the caller. Listing requests join a running probe, while a second thread answers
 * those whose time runs out. A capture opens its device on its thread, records the outcome and
 * then keeps only the newest frame for the owner to take. The owner polls the opening, takes
 * frames, and on destruction asks the thread to stop, waiting briefly before letting it go. Both
 * halves keep their common data in a shared block that the threads co-own, so it outlives the
 * object if a thread is stuck.
 */
#include "capture/camera.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <fmt/format.h>

#include "base/log.hpp"

namespace mirun::capture {

namespace {
constexpr std::string_view kTarget = "mirun_capture::camera";
// How long a drop waits for the capture thread before abandoning it.
constexpr auto kStopWait = std::chrono::milliseconds(50);
}  // namespace

// The mutex guards the waiters and both flags. A waiter is moved out of the list under it, either
// by take_all or by the time-out thread, so its answer is called once.
struct CameraListing::Shared {
    struct Waiter {
        Answer answer;
        std::chrono::steady_clock::time_point deadline;
    };
    std::function<List()> probe;
    std::chrono::steady_clock::duration timeout;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Waiter> waiters;
    bool probing = false, watching = false;

    // Clearing probing and taking the list happen under one lock: a request is either in the list
    // taken here or finds probing false and starts a new probe. The notification lets the time-out
    // thread see the empty list and end.
    std::vector<Waiter> take_all() {
        std::lock_guard l(mutex);
        probing = false;
        changed.notify_all();
        return std::exchange(waiters, {});
    }
};

CameraListing::CameraListing(std::function<List()> probe, std::chrono::steady_clock::duration timeout)
    : shared_(std::make_shared<Shared>()) {
    shared_->probe = std::move(probe);
    shared_->timeout = timeout;
}

void CameraListing::request(Answer answer) {
    auto s = shared_;
    bool start_probe = false, start_watch = false;
    {
        std::lock_guard l(s->mutex);
        // The time is read under the lock and the time-out is the same for all, so a new deadline
        // is never earlier than those already waiting and the time-out thread needn't be woken for
        // it.
        s->waiters.push_back({std::move(answer), std::chrono::steady_clock::now() + s->timeout});
        // exchange returns the old flag, so only the request that finds it false starts the
        // thread. A time-out doesn't clear probing: while a probe hangs, later requests wait on it
        // and no further threads pile up.
        start_probe = !std::exchange(s->probing, true);
        start_watch = !std::exchange(s->watching, true);
    }
    if (start_probe) {
        auto probe = base::spawn_thread("camera-list", [s] {
            auto list = s->probe();
            for (auto& w : s->take_all()) w.answer(list);
        });
        if (probe) {
            probe->detach();
        } else {
            // The probe won't run, so everyone waiting gets the error now, on the calling thread,
            // and probing is cleared for the next request.
            for (auto& w : s->take_all()) w.answer(std::unexpected(fmt::format("spawn camera-list thread: {}", probe.error())));
        }
    }
    if (start_watch) {
        auto watch = base::spawn_thread("camera-list-wait", [s] {
            std::unique_lock l(s->mutex);
            while (!s->waiters.empty()) {
                auto first = std::min_element(s->waiters.begin(), s->waiters.end(),
                                              [](const auto& a, const auto& b) { return a.deadline < b.deadline; });
                s->changed.wait_until(l, first->deadline);
                const auto now = std::chrono::steady_clock::now();
                std::vector<Shared::Waiter> late;
                std::erase_if(s->waiters, [&](Shared::Waiter& w) {
                    // With deadlines at 100 ms and 130 ms and a wake-up at 100 ms, the first
                    // request is answered and the second stays for the next round.
                    if (w.deadline > now) return false;
                    late.push_back(std::move(w));
                    return true;
                });
                // The wake-up came from a finished probe or ahead of the deadline. The loop
                // condition then decides whether anyone is still waiting.
                if (late.empty()) continue;
                // An answer may call request again, which takes this same non-recursive mutex, so
                // it must not be held during the calls.
                l.unlock();
                base::log::warn(kTarget, "camera list: no answer within the time-out, {} request(s) answered", late.size());
                for (auto& w : late) w.answer(std::unexpected(std::string("camera list timed out")));
                l.lock();
            }
            // Still under the lock that saw the list empty, so a request can't slip in between: it
            // either was in the list or finds watching false and starts a new thread.
            s->watching = false;
        });
        if (watch) {
            watch->detach();
        } else {
            std::lock_guard l(s->mutex);
            s->watching = false;
        }
    }
}

// Owned jointly by the capture object and its thread. The mutex guards all but the atomic stop
// flag; frame is a single slot, not a queue.
struct CameraCapture::Shared {
    std::mutex mutex;
    std::optional<base::VideoFrame> frame;
    std::optional<std::expected<CameraOpenInfo, std::string>> open_result;
    std::atomic<bool> stop{false};
    bool ended = false;
    std::condition_variable ended_cv;
};

std::expected<std::vector<CameraInfo>, std::string> list_cameras(platform::camera::Backend& backend) {
    auto names = backend.device_names();
    if (!names) return std::unexpected(names.error());
    std::vector<CameraInfo> out;
    // An unnamed device keeps its place in the numbering: an empty second name becomes "Camera 1".
    for (uint32_t i = 0; i < names->size(); ++i)
        out.push_back({(*names)[i].empty() ? fmt::format("Camera {}", i) : (*names)[i], i});
    return out;
}

std::optional<base::VideoFrame> sample_to_frame(std::span<const uint8_t> data, uint32_t width, uint32_t height,
                                                int32_t stride) {
    const size_t row = static_cast<size_t>(width) * 4;
    // Widened before negating, since the lowest 32-bit value has no positive counterpart.
    const size_t pitch = static_cast<size_t>(stride < 0 ? -static_cast<int64_t>(stride) : stride);
    // Each row needs a full pitch in the data, the last one too, and a pitch shorter than a row of
    // pixels would make the rows overlap.
    if (data.empty() || data.size() < pitch * height || pitch < row) return std::nullopt;
    base::VideoFrame f;
    f.width = width, f.height = height, f.format = base::kFormatBgra;
    f.data.resize(row * height);
    for (size_t y = 0; y < height; ++y) {
        // A negative stride means the bottom row is stored first. With height 2 and stride -8,
        // output row 0 is read from offset 8 and row 1 from offset 0. Padding is dropped: width 3
        // with stride 16 copies 12 bytes a row.
        size_t src = stride >= 0 ? y * pitch : (height - 1 - y) * pitch;
        std::memcpy(f.data.data() + y * row, data.data() + src, row);
    }
    // The device's fourth byte is undefined (an X byte): the picture is opaque.
    for (size_t i = 3; i < f.data.size(); i += 4) f.data[i] = 255;
    return f;
}

std::unique_ptr<CameraCapture> CameraCapture::start(uint32_t index, bool prefer_720p,
                                                    std::shared_ptr<platform::camera::Backend> backend,
                                                    std::chrono::steady_clock::duration open_timeout) {
    std::unique_ptr<CameraCapture> cap(new CameraCapture);
    cap->index_ = index;
    cap->shared_ = std::make_shared<Shared>();
    cap->deadline_ = std::chrono::steady_clock::now() + open_timeout;
    auto shared = cap->shared_;
    // Captures the shared block and the backend by value, never the capture object, because the
    // thread may outlive it.
    auto body = [shared, backend, index, prefer_720p] {
        // Runs last on both ways out. Setting ended under the mutex keeps the destructor's wait
        // from missing the notification.
        auto finish = [&] {
            std::lock_guard l(shared->mutex);
            shared->ended = true;
            shared->ended_cv.notify_all();
        };
        auto opened = backend->open(index, prefer_720p);
        {
            std::lock_guard l(shared->mutex);
            if (opened)
                shared->open_result = CameraOpenInfo{opened->name, opened->width, opened->height};
            else
                shared->open_result = std::unexpected(opened.error());
        }
        if (!opened) return finish();
        auto window = std::chrono::steady_clock::now();
        uint64_t count = 0;
        while (!shared->stop.load()) {
            auto sample = opened->stream->read_sample();
            if (!sample) {
                base::log::warn(kTarget, "camera ReadSample failed・キャプチャ終了 index={} e={}", index, sample.error());
                break;
            }
            if (*sample) {
                if (auto f = sample_to_frame(**sample, opened->width, opened->height, opened->stride)) {
                    std::lock_guard l(shared->mutex);
                    // Replaces a frame nobody has taken yet, so a slow reader gets the newest one.
                    // count includes such replaced frames: 150 stored in 5 s is logged as 30.0.
                    shared->frame = std::move(*f);
                    ++count;
                }
            }
            auto now = std::chrono::steady_clock::now();
            if (now - window >= std::chrono::seconds(5)) {
                double secs = std::chrono::duration<double>(now - window).count();
                base::log::info(kTarget, "camera 実効フレームレート index={} fps={:.1f}", index, static_cast<double>(count) / secs);
                count = 0, window = now;
            }
        }
        opened->stream.reset();  // releases the device before the thread reports its end
        finish();
    };
    auto t = base::spawn_thread(fmt::format("camera-capture-{}", index), body);
    if (!t) {
        // The caller still gets an object, never null, and learns of the failure through
        // poll_open.
        cap->state_ = Open::failed;
        cap->error_ = "spawn camera thread: " + t.error();
        return cap;
    }
    cap->thread_ = std::move(*t);
    return cap;
}

CameraCapture::Open CameraCapture::poll_open() {
    // Open and failed are final: a device that opens after the time-out can't turn a reported
    // failure into a success.
    if (state_ != Open::opening) return state_;
    std::optional<std::expected<CameraOpenInfo, std::string>> result;
    bool ended = false;
    {
        std::lock_guard l(shared_->mutex);
        result = shared_->open_result;
        ended = shared_->ended;
    }
    // The result is looked at before the deadline, so an opening that finished late but before
    // this poll still counts.
    if (result && *result) {
        info_ = **result;
        state_ = Open::open;
        base::log::info(kTarget, "camera open 成功（RGB32/BGRA） name={} w={} h={}", info_.name, info_.width, info_.height);
    } else if (result) {
        error_ = result->error();
        state_ = Open::failed;
    } else if (ended || std::chrono::steady_clock::now() >= deadline_) {
        error_ = fmt::format("camera {} open timeout", index_);
        state_ = Open::failed;
        // If the opening returns after all, the thread finds stop set, skips the read loop and
        // releases the device.
        shared_->stop = true;
    }
    return state_;
}

std::optional<base::VideoFrame> CameraCapture::take_frame() {
    std::lock_guard l(shared_->mutex);
    // Empties the slot, so a frame is handed out once and the answer is empty until the thread
    // stores another.
    return std::exchange(shared_->frame, std::nullopt);
}

CameraCapture::~CameraCapture() {
    if (!shared_) return;
    shared_->stop = true;
    // There is no thread to wait for when spawning it failed.
    if (!thread_.joinable()) return;
    bool ended;
    {
        std::unique_lock l(shared_->mutex);
        ended = shared_->ended_cv.wait_for(l, kStopWait, [&] { return shared_->ended; });
    }
    if (ended) {
        // Reporting the end is the thread's last step, so this join is short.
        thread_.join();
    } else {
        // A device stuck in an open or a read: the thread keeps its own share of the state and
        // releases the device whenever the call returns.
        base::log::warn(kTarget, "camera {}: capture thread did not stop; abandoned", index_);
        thread_.detach();
    }
}

}  // namespace mirun::capture
