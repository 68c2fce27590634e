#pragma once
// The software H.264 encoder, driven through its own interface: each frame is coded at the
// quantizer it is given, so the rate is kept by our FrameQuantizer and nothing is estimated twice.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "encode/codec/bgra_to_i420.hpp"

namespace mirun::encode {

class X264Session {
public:
    // Constrained baseline, no B-frames, no scene cuts, no frame delay, one thread; keyframes
    // only where asked for or after `longest_gap` seconds; full-range BT.709 signalled. Frames
    // take quantizers from `finest` to `coarsest` (up to 69: past 51 by dropping coefficients).
    static std::expected<X264Session, std::string> open(uint32_t width, uint32_t height, uint32_t fps,
                                                        uint32_t longest_gap, int finest, int coarsest);
    X264Session(X264Session&&) noexcept;
    X264Session& operator=(X264Session&&) noexcept;
    ~X264Session();

    // One frame's Annex-B bytes (parameter sets before every keyframe), valid until the next
    // call; empty when the encoder failed. `still`, when not empty, has a byte for each macroblock
    // in raster order, 1 where the block is as it was in the picture before this one: the encoder
    // then skips it unless it was coded coarser than `qp`.
    std::span<const uint8_t> encode(const I420Planes& picture, int64_t pts, bool key, int qp,
                                    std::span<uint8_t> still = {});

private:
    struct State;
    explicit X264Session(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace mirun::encode
