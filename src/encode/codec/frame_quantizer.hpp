#pragma once
// The software encoder's rate: each frame's quantizer, chosen from what the frames before it cost.
// The encoder itself then spends nothing on estimating a frame before coding it, which at our
// sizes was a third of its time.
#include <cstddef>
#include <cstdint>

namespace mirun::encode {

// A bucket of a quarter second's bits drains at the target rate; a frame is aimed at the bits that
// bring the bucket back to half full, and its size is foreseen from the last frames of its kind
// (bits halve for every 6 steps of quantizer). A keyframe may take what the bucket has room for,
// so that it fits the queue of a narrow uplink, as it did under the encoder's own bound.
class FrameQuantizer {
public:
    // Finer than this the eye sees nothing more. Past 51, the coarsest H.264 has, the encoder
    // drops ever more of the small coefficients, so that even noise keeps to a narrow path.
    static constexpr int kFinest = 16, kCoarsest = 69;

    FrameQuantizer(uint64_t bitrate, uint32_t fps, size_t pixels);
    void set_bitrate(uint64_t bitrate);
    // The quantizer for the next frame.
    int choose(bool key) const;
    // What the frame coded at `qp` came to.
    void took(bool key, int qp, size_t bytes);
    // Bits waiting in the bucket.
    double queued_bits() const { return queued_; }

private:
    double per_frame() const;
    double bucket() const;
    double bitrate_;
    double fps_;
    double queued_ = 0;
    // Bits a frame would take at quantizer 0, by kind (0: predicted, 1: key); the predicted one
    // is 0 until a predicted frame has been coded.
    double cost_[2] = {0, 0};
    double predicted_at_key_ = 0;  // the predicted frames' cost when the last keyframe was coded
    int last_qp_ = -1;             // of the last predicted frame
};

}  // namespace mirun::encode
