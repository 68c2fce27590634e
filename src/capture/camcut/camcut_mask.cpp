/*
 * Cleans a person map and turns it into pixel alpha, in two separate stages. postprocess_mask
 * smooths the map with gaussian_kernel and blur_pass, mixes in the previous mask, has filter_blobs
 * clear small patches and returns bytes. apply_mask_alpha stretches such bytes over the region at
 * the positions from taps and looks each blended value up in alpha_curve. No state is kept here:
 * the previous mask belongs to the caller, who passes it in again for the next frame.
 */
#include "capture/camcut/camcut_mask.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <limits>

namespace mirun::capture {
namespace {

constexpr int kSide = static_cast<int>(kMaskSide);

// The buffers must differ, since later cells still read their neighbours from the input. Past an
// edge the edge cell repeats, so a kernel that sums to 1 leaves a uniform mask as it is.
void blur_pass(const float* in, float* out, const std::vector<float>& k, bool horizontal) {
    const int r = static_cast<int>(k.size() / 2);
    for (int j = 0; j < kSide; ++j) {
        for (int c = 0; c < kSide; ++c) {
            float sum = 0;
            for (int i = -r; i <= r; ++i) {
                int at = std::clamp((horizontal ? c : j) + i, 0, kSide - 1);
                sum += k[i + r] * (horizontal ? in[j * kSide + at] : in[at * kSide + c]);
            }
            out[j * kSide + c] = sum;
        }
    }
}

// Keeps the 8-connected blobs above 0.5 that are at least 8 % of the largest, and the cells within
// two of them; clears the rest.
void filter_blobs(std::span<float> mask) {
    std::vector<uint32_t> label(kMaskCells, 0);
    std::vector<uint64_t> sizes{0};
    std::vector<int> stack;
    for (int start = 0; start < static_cast<int>(kMaskCells); ++start) {
        if (!(mask[start] > 0.5f) || label[start] != 0) continue;
        uint32_t id = static_cast<uint32_t>(sizes.size());
        uint64_t size = 0;
        label[start] = id;
        stack.push_back(start);
        while (!stack.empty()) {
            int cell = stack.back();
            stack.pop_back();
            ++size;
            int j = cell / kSide, c = cell % kSide;
            for (int dj = -1; dj <= 1; ++dj) {
                for (int dc = -1; dc <= 1; ++dc) {
                    int nj = j + dj, nc = c + dc;
                    if (nj < 0 || nj >= kSide || nc < 0 || nc >= kSide) continue;
                    int n = nj * kSide + nc;
                    if (mask[n] > 0.5f && label[n] == 0) {
                        // Labelled when pushed, not when popped, so no cell enters the stack twice
                        // and the size stays exact.
                        label[n] = id;
                        stack.push_back(n);
                    }
                }
            }
        }
        sizes.push_back(size);
    }
    // The mask then stays whole, faint cells at or below 0.5 included.
    if (sizes.size() < 3) return;  // fewer than two components
    uint64_t largest = *std::max_element(sizes.begin(), sizes.end());
    std::vector<uint8_t> keep(kMaskCells, 0), wide(kMaskCells, 0);
    for (size_t i = 0; i < kMaskCells; ++i)
        keep[i] = label[i] != 0 && static_cast<float>(sizes[label[i]]) >= static_cast<float>(largest) * 0.08f;
    for (int j = 0; j < kSide; ++j)
        for (int c = 0; c < kSide; ++c) {
            // Widening along rows and then along columns equals testing a 5 x 5 square around each
            // cell.
            bool any = false;
            for (int d = std::max(0, c - 2); d <= std::min(kSide - 1, c + 2) && !any; ++d) any = keep[j * kSide + d];
            wide[j * kSide + c] = any;
        }
    for (int j = 0; j < kSide; ++j)
        for (int c = 0; c < kSide; ++c) {
            bool any = false;
            for (int d = std::max(0, j - 2); d <= std::min(kSide - 1, j + 2) && !any; ++d) any = wide[d * kSide + c];
            if (!any) mask[j * kSide + c] = 0;
        }
}

// 8.8 fixed-point source positions of each target column (or row) over `size` target pixels.
struct Tap {
    uint32_t i0, i1, f;
};
std::vector<Tap> taps(uint64_t size) {
    std::vector<Tap> out(size);
    for (uint64_t c = 0; c < size; ++c) {
        // The target pixel's centre in 1/256 cells; the next line takes off half a cell because
        // mask values sit at cell centres. With size 640, c = 2 gives 192 - 128 = 64: cell 0 with
        // a quarter of cell 1. Towards both ends the edge cell is used alone.
        uint64_t p = (256u * kMaskSide * (2 * c + 1)) / (2 * size);
        p = p > 127 ? p - 128 : 0;
        uint32_t i0 = static_cast<uint32_t>(std::min<uint64_t>(p >> 8, kMaskSide - 1));
        out[c] = {i0, std::min<uint32_t>(i0 + 1, kMaskSide - 1), static_cast<uint32_t>(p & 255)};
    }
    return out;
}

}  // namespace

std::string roi_text(const Roi& roi) {
    return fmt::format("Roi {{ x: {}, y: {}, w: {}, h: {} }}", roi.x, roi.y, roi.w, roi.h);
}

std::vector<float> gaussian_kernel(float sigma) {
    float span = std::ceil(2.5f * sigma);
    int32_t r = 0;
    // Casting NaN or an out-of-range float to an integer is undefined, so those cases are caught
    // first.
    if (!std::isnan(span))
        r = span >= static_cast<float>(std::numeric_limits<int32_t>::max()) ? std::numeric_limits<int32_t>::max()
            : span <= static_cast<float>(std::numeric_limits<int32_t>::min()) ? std::numeric_limits<int32_t>::min()
                                                                              : static_cast<int32_t>(span);
    // Wider than the grid adds nothing but time: every tap past it reads the edge cell.
    r = std::clamp<int32_t>(r, 1, 4 * kSide);
    // The odd length puts the centre at r, as blur_pass expects: sigma 2 gives r = 5 and 11 taps.
    std::vector<float> w(2 * r + 1);
    float sum = 0;
    for (int32_t i = -r; i <= r; ++i) {
        float fi = static_cast<float>(i);
        w[i + r] = std::exp(-(fi * fi) / (2 * sigma * sigma));
        sum += w[i + r];
    }
    for (float& v : w) v /= sum;
    return w;
}

ByteMask postprocess_mask(std::vector<float>& prev_mask, std::span<float> mask, float sigma_x, float sigma_y) {
    std::vector<float> tmp(kMaskCells);
    blur_pass(mask.data(), tmp.data(), gaussian_kernel(sigma_x), true);
    blur_pass(tmp.data(), mask.data(), gaussian_kernel(sigma_y), false);
    if (prev_mask.size() == kMaskCells) {
        for (size_t i = 0; i < kMaskCells; ++i) {
            float d = mask[i] - prev_mask[i];
            // The weight grows with the change, from 0.1 up to 1 at 0.7. Going from 0.20 to 0.55
            // gives 0.35 / 0.7 = 0.5 and lands on 0.375.
            float w = std::min(1.0f, std::max(0.1f, std::abs(d) / 0.7f));
            mask[i] = prev_mask[i] + w * d;
        }
    }
    // Saved before the filter, so a patch cleared in this frame still counts in the next blend.
    prev_mask.assign(mask.begin(), mask.begin() + kMaskCells);
    filter_blobs(mask.first(kMaskCells));
    ByteMask out;
    out.mask.resize(kMaskCells);
    size_t fg = 0;
    for (size_t i = 0; i < kMaskCells; ++i) {
        fg += mask[i] > 0.5f;
        float v = std::clamp(mask[i], 0.0f, 1.0f) * 255 + 0.5f;
        out.mask[i] = static_cast<uint8_t>(std::min(255.0f, std::trunc(v)));
    }
    out.mask_fg_pct = static_cast<float>(fg) * 100.0f / static_cast<float>(kMaskCells);
    return out;
}

std::array<uint8_t, 256> alpha_curve() {
    std::array<uint8_t, 256> curve{};
    for (int i = 0; i < 256; ++i) {
        // A ramp from 0.45 to 0.55, smoothed and then pushed towards opaque: 124 gives t = 0.36, s
        // = 0.30, a = 0.76 and so 194.
        float t = std::clamp((static_cast<float>(i) / 255.0f - 0.45f) / (0.55f - 0.45f), 0.0f, 1.0f);
        float s = t * t * (3 - 2 * t);
        float a = 1 - std::pow(1 - s, 4.0f);
        curve[i] = static_cast<uint8_t>(std::trunc(std::clamp(a * 255 + 0.5f, 0.0f, 255.0f)));
    }
    return curve;
}

void apply_mask_alpha(base::VideoFrame& frame, const CutoutResult& result) {
    const uint64_t fw = frame.width, fh = frame.height;
    const Roi& roi = result.roi;
    if (fw == 0 || fh == 0 || frame.data.size() < fw * fh * 4 || result.mask.size() < kMaskCells) return;
    // Subtracting from the frame size, instead of adding offset and length, keeps huge values from
    // wrapping round.
    if (roi.w == 0 || roi.h == 0 || roi.x > fw || roi.w > fw - roi.x || roi.y > fh || roi.h > fh - roi.y) return;
    auto curve = alpha_curve();
    // A region that fills the frame has every alpha byte rewritten below, so it needs no clearing.
    if (!(roi.x == 0 && roi.y == 0 && roi.w == fw && roi.h == fh))
        for (uint64_t i = 0; i < fw * fh; ++i) frame.data[i * 4 + 3] = 0;
    auto cols = taps(roi.w), rows = taps(roi.h);
    const uint8_t* m = result.mask.data();
    for (uint64_t rr = 0; rr < roi.h; ++rr) {
        const Tap& ty = rows[rr];
        const uint8_t* m0 = m + ty.i0 * kMaskSide;
        const uint8_t* m1 = m + ty.i1 * kMaskSide;
        uint8_t* px = frame.data.data() + ((roi.y + rr) * fw + roi.x) * 4 + 3;
        for (uint64_t cc = 0; cc < roi.w; ++cc, px += 4) {
            const Tap& tx = cols[cc];
            // Both blends use weights that sum to 256, so the result is scaled by 65536, and
            // adding 32768 rounds it before the shift. The curve comes after blending, so the edge
            // stays steep when the mask is enlarged.
            uint32_t top = m0[tx.i0] * (256 - tx.f) + tx.f * m0[tx.i1];
            uint32_t bottom = m1[tx.i0] * (256 - tx.f) + tx.f * m1[tx.i1];
            *px = curve[(top * (256 - ty.f) + bottom * ty.f + 32768) >> 16];
        }
    }
}

}  // namespace mirun::capture
