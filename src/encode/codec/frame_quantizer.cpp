#include "encode/codec/frame_quantizer.hpp"

#include <algorithm>
#include <cmath>

namespace mirun::encode {
namespace {

// What a keyframe of a picture nobody has coded yet is taken to cost: about a third of a bit a
// pixel at quantizer 30, as intra frames of screen and avatar pictures come out.
constexpr double kFirstKeyBitsPerPixel = 0.3 * 32;
// A predicted frame is foreseen from its key until one has been coded.
constexpr double kPredictedShareOfKey = 0.25;
// The quantizer falls by at most this much a frame, so that a still picture does not drive it to
// the finest and the first motion after it bursts.
constexpr int kLargestFall = 2;

}  // namespace

FrameQuantizer::FrameQuantizer(uint64_t bitrate, uint32_t fps, size_t pixels)
    : bitrate_(static_cast<double>(std::max<uint64_t>(bitrate, 1))), fps_(std::max<uint32_t>(fps, 1)) {
    cost_[1] = kFirstKeyBitsPerPixel * static_cast<double>(std::max<size_t>(pixels, 1));
}

void FrameQuantizer::set_bitrate(uint64_t bitrate) { bitrate_ = static_cast<double>(std::max<uint64_t>(bitrate, 1)); }

double FrameQuantizer::per_frame() const { return bitrate_ / fps_; }
// A quarter second, and never less than two frames.
double FrameQuantizer::bucket() const { return std::max(bitrate_ / 4, 2 * per_frame()); }

int FrameQuantizer::choose(bool key) const {
    const double per = per_frame(), size = bucket(), room = size - queued_;
    double target;
    if (key) {
        target = std::clamp(room, per, 0.9 * size);
    } else {
        // 1.5 frames' bits into an empty bucket, one at half full, half of one when full.
        target = per * std::clamp(1 + (size / 2 - queued_) / size, 0.25, 1.5);
        target = std::max(std::min(target, room), 0.25 * per);
    }
    double cost = cost_[key ? 1 : 0] > 0 ? cost_[key ? 1 : 0] : cost_[1] * kPredictedShareOfKey;
    // A picture grown dearer since the last keyframe is taken to make a dearer one too; one grown
    // cheaper is not, as motion that stops leaves the detail a keyframe codes.
    if (key && predicted_at_key_ > 0 && cost_[0] > predicted_at_key_) cost *= cost_[0] / predicted_at_key_;
    int qp = static_cast<int>(std::ceil(6 * std::log2(cost / target)));
    if (!key && last_qp_ >= 0) qp = std::max(qp, last_qp_ - kLargestFall);
    return std::clamp(qp, kFinest, kCoarsest);
}

void FrameQuantizer::took(bool key, int qp, size_t bytes) {
    const double bits = 8.0 * static_cast<double>(bytes);
    queued_ = std::max(0.0, queued_ + bits - per_frame());
    // A frame of no bits says nothing of the picture's cost.
    if (bits > 0) {
        const double seen = bits * std::exp2(qp / 6.0);
        double& cost = cost_[key ? 1 : 0];
        cost = cost > 0 ? (cost + seen) / 2 : seen;
    }
    if (key) predicted_at_key_ = cost_[0];
    if (!key) last_qp_ = qp;
}

}  // namespace mirun::encode
