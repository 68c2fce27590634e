#pragma once
// The CPU path's send composite as it leaves the compositor for this process's publisher: the
// newest frame in memory, shared rather than written to a shared-memory sender and read straight
// back through the kernel. While packing, a frame is the canvas with straight alpha; the encoder
// packs it as it converts it.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/picture_change.hpp"

namespace mirun::app {

using SendPixels = std::shared_ptr<const std::vector<uint8_t>>;

struct SendFrame {
    SendPixels pixels;  // B, G, R, A rows of width x height; none before the first render
    uint32_t width = 0;
    uint32_t height = 0;
    bool packed = false;  // straight alpha, sent as a frame of twice the height; else opaque
    uint64_t seq = 0;     // frames put so far, over every opening
    base::PictureChange change;  // where it differs from the frame put before it
};

class SendFrames {
public:
    // The renderer's life: while open, the composite is offered at this size. A renderer closes
    // only its own opening, so one made before the last goes does not close it.
    uint64_t open(uint32_t width, uint32_t height, bool packed) {
        std::lock_guard l(mutex_);
        frame_ = SendFrame{nullptr, width, height, packed, seq_};
        return ++openings_;
    }
    void close(uint64_t opening) {
        {
            std::lock_guard l(mutex_);
            if (opening != openings_) return;
            frame_.reset();
        }
        cv_.notify_all();
    }
    void put(SendPixels pixels, base::PictureChange change = {}) {
        {
            std::lock_guard l(mutex_);
            if (!frame_) return;
            frame_->pixels = std::move(pixels);
            frame_->change = change;
            frame_->seq = ++seq_;
        }
        cv_.notify_all();
    }
    // None while no renderer is open.
    std::optional<SendFrame> latest() const {
        std::lock_guard l(mutex_);
        return frame_;
    }
    // The newest frame once one newer than `seq` is put, or at `until` whatever is newest; none
    // once closed.
    std::optional<SendFrame> wait_newer(uint64_t seq, std::chrono::steady_clock::time_point until) const {
        std::unique_lock l(mutex_);
        cv_.wait_until(l, until, [&] { return !frame_ || frame_->seq > seq; });
        return frame_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::optional<SendFrame> frame_;
    uint64_t seq_ = 0;
    uint64_t openings_ = 0;
};

}  // namespace mirun::app
