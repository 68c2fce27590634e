#pragma once
// Turns the model's coarse person map into the camera frame's alpha: blur in space, blend in time,
// drop stray blobs, convert to bytes, then write alpha through a steep curve, upsampled over the
// region of interest, with everything outside it transparent.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/video_frame.hpp"

namespace mirun::capture {

inline constexpr size_t kMaskSide = 192;
inline constexpr size_t kMaskCells = kMaskSide * kMaskSide;

// Region of interest in frame pixels.
struct Roi {
    uint64_t x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Roi&) const = default;
};
std::string roi_text(const Roi& roi);  // Roi { x: 0, y: 0, w: 1280, h: 720 }

struct CutoutResult {
    Roi roi;                    // the region this mask covers
    std::vector<uint8_t> mask;  // 192 x 192 bytes, row-major
    float mask_fg_pct = 0;
};

struct ByteMask {
    std::vector<uint8_t> mask;
    float mask_fg_pct = 0;
};

std::vector<float> gaussian_kernel(float sigma);
// Rewrites `mask` (at least 36,864 values) in place and replaces `prev_mask` with the blended mask
// before the blob filter.
ByteMask postprocess_mask(std::vector<float>& prev_mask, std::span<float> mask, float sigma_x, float sigma_y);
std::array<uint8_t, 256> alpha_curve();
// Unusable input leaves the frame untouched.
void apply_mask_alpha(base::VideoFrame& frame, const CutoutResult& result);

}  // namespace mirun::capture
