#pragma once
// The cut-out worker "camcut" and the compositor's side of it. The compositor hands camera frames
// over and takes cut-out frames back without ever waiting; the worker cuts out the newest frame it
// has and drops what it could not get to.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "base/video_frame.hpp"

namespace mirun::capture {

// A bounded channel between one sender and one receiver; either side's drop closes it.
template <class T>
class Bounded {
public:
    enum class Try { sent, full, closed };
    explicit Bounded(size_t capacity) : capacity_(capacity) {}

    Try try_send(T& value) {
        std::lock_guard l(mutex_);
        if (closed_) return Try::closed;
        if (queue_.size() >= capacity_) return Try::full;
        queue_.push_back(std::move(value));
        cv_.notify_all();
        return Try::sent;
    }
    // Waits for room; false when the channel closed first.
    bool send(T value) {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return closed_ || queue_.size() < capacity_; });
        if (closed_) return false;
        queue_.push_back(std::move(value));
        cv_.notify_all();
        return true;
    }
    // Waits for a value; nothing once closed and empty.
    std::optional<T> recv() {
        std::unique_lock l(mutex_);
        cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
        return pop();
    }
    std::optional<T> try_recv() {
        std::lock_guard l(mutex_);
        return pop();
    }
    bool closed_and_empty() {
        std::lock_guard l(mutex_);
        return closed_ && queue_.empty();
    }
    void close() {
        std::lock_guard l(mutex_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::optional<T> pop() {
        if (queue_.empty()) return std::nullopt;
        T v = std::move(queue_.front());
        queue_.pop_front();
        cv_.notify_all();
        return v;
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<T> queue_;
    size_t capacity_;
    bool closed_ = false;
};

using CamcutMessage = std::variant<base::VideoFrame, std::string>;
using FrameChannel = Bounded<base::VideoFrame>;
using ResultChannel = Bounded<CamcutMessage>;

struct CutoutFrame {
    base::VideoFrame frame;
    bool cut = false;  // true: the person mask is in the alpha bytes
};

struct CamcutOptions {
    bool broken = false;  // start with the bytes "broken" in place of the model
    bool debug = false;   // log statistics every 10 s
};

// The compositor's handle on one worker. Dropping it closes both channels, which ends the worker.
class CamcutHandle {
public:
    CamcutHandle() = default;
    CamcutHandle(CamcutHandle&&) noexcept = default;
    CamcutHandle& operator=(CamcutHandle&&) noexcept;
    ~CamcutHandle();

    std::shared_ptr<ResultChannel> results;
    std::shared_ptr<FrameChannel> frames;  // absent once the worker has failed or gone
    std::optional<std::string> error;
    std::shared_ptr<std::atomic<uint64_t>> skipped = std::make_shared<std::atomic<uint64_t>>(0);
    bool got_result = false;

private:
    void close();
};

CamcutHandle spawn_camcut_worker(const CamcutOptions& options);
// A handle over channels the caller drives itself, as a worker would (tests).
CamcutHandle camcut_handle_over(std::shared_ptr<FrameChannel> frames, std::shared_ptr<ResultChannel> results);
std::optional<CutoutFrame> exchange_camcut(CamcutHandle& handle, base::VideoFrame frame);
void camcut_worker(std::shared_ptr<FrameChannel> frames, std::shared_ptr<ResultChannel> results,
                   std::shared_ptr<std::atomic<uint64_t>> skipped, std::span<const uint8_t> model, bool debug);

}  // namespace mirun::capture
