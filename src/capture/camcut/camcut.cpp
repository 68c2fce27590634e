/*
 * Finds the person in one camera frame at a time and returns a byte mask with the region it
 * covers. run_camcut samples the current region into state.input, feeds the network, cleans the
 * person plane with postprocess_mask and lets track_roi choose the region for the next frame.
 * CamcutState carries the region, the previous mask and the frame size from call to call, so the
 * frames of one stream go in order through one state, which load_camcut_model creates.
 */
#include "capture/camcut/camcut.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include "capture/camcut/camcut_model.hpp"

namespace mirun::capture {

struct CamcutPlan {
    cv::dnn::Net net;
};

// Defaulted here, where CamcutPlan is complete: unique_ptr needs the full type to delete it, and
// the header only declares it.
CamcutState::CamcutState() = default;
CamcutState::CamcutState(CamcutState&&) noexcept = default;
CamcutState& CamcutState::operator=(CamcutState&&) noexcept = default;
CamcutState::~CamcutState() = default;

namespace {

constexpr size_t kOutputValues = 2 * kMaskCells;

struct AxisFit {
    uint64_t start, length;
};

// One axis of the region: kept while the person's margins stay within 6 %..50 % of its extent (an
// edge of the frame needs no margin), else snapped outward to a 1/32 grid with a 20 % margin.
AxisFit fit_axis(uint64_t start, uint64_t length, uint64_t frame, size_t lo, size_t hi) {
    double s = static_cast<double>(length) / static_cast<double>(kMaskSide);
    double x0 = static_cast<double>(start) + static_cast<double>(lo) * s;
    double x1 = static_cast<double>(start) + static_cast<double>(hi + 1) * s;
    double bw = x1 - x0;
    double before = x0 - static_cast<double>(start);
    double after = static_cast<double>(start + length) - x1;
    // At a frame edge only the 6 % minimum is waived; a margin over half the person's extent still
    // forces a new fit.
    bool keep = before <= 0.5 * bw && (before >= 0.06 * bw || start == 0) && after <= 0.5 * bw &&
                (after >= 0.06 * bw || start + length >= frame);
    if (keep) return {start, length};
    double step = static_cast<double>(frame) * 0.03125;
    double m = 0.2 * bw;
    auto to_u64 = [](double v) { return v <= 0 ? uint64_t{0} : static_cast<uint64_t>(v); };
    // Region 320 + 640 in a 1280 frame with cells 0..191 filled: step is 40 and m is 128, so 192
    // drops to 160 and 1088 rises to 1120, a length of 960.
    uint64_t new_start = to_u64(std::max(0.0, std::round(step * std::floor((x0 - m) / step))));
    uint64_t new_end = std::min(frame, to_u64(std::round(step * std::ceil((x1 + m) / step))));
    return {new_start, new_end > new_start ? new_end - new_start : 0};
}

// Takes each new cell's centre to frame pixels, then into the old region's cells, and blends the
// four neighbours there; cells outside the old region read 0. From 0 + 1280 to 320 + 640, column 0
// lies at pixel 321.67, old position 47.75, so columns 47 and 48 weigh 0.25 and 0.75. The old
// region's sides are divisors and must not be 0.
std::vector<float> reproject(const std::vector<float>& old, const Roi& from, const Roi& to) {
    std::vector<float> out(kMaskCells);
    const int side = static_cast<int>(kMaskSide);
    auto at = [&](int j, int k) { return j < 0 || j >= side || k < 0 || k >= side ? 0.0f : old[j * side + k]; };
    for (int j = 0; j < side; ++j) {
        float fy = (static_cast<float>(j) + 0.5f) * static_cast<float>(to.h) / 192.0f + static_cast<float>(to.y);
        float oy = 192.0f * (fy - static_cast<float>(from.y)) / static_cast<float>(from.h) - 0.5f;
        // The position can be negative, where a plain cast would round towards zero and give a
        // negative weight.
        int y0 = static_cast<int>(std::floor(oy));
        float wy = oy - static_cast<float>(y0);
        for (int k = 0; k < side; ++k) {
            float fx = (static_cast<float>(k) + 0.5f) * static_cast<float>(to.w) / 192.0f + static_cast<float>(to.x);
            float ox = 192.0f * (fx - static_cast<float>(from.x)) / static_cast<float>(from.w) - 0.5f;
            int x0 = static_cast<int>(std::floor(ox));
            float wx = ox - static_cast<float>(x0);
            float top = at(y0, x0) * (1 - wx) + at(y0, x0 + 1) * wx;
            float bottom = at(y0 + 1, x0) * (1 - wx) + at(y0 + 1, x0 + 1) * wx;
            out[j * side + k] = top * (1 - wy) + bottom * wy;
        }
    }
    return out;
}

}  // namespace

std::expected<CamcutState, std::string> load_camcut_model(std::span<const uint8_t> model) {
    // The engine's own log would repeat every failure on standard error; the error text carries it.
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    CamcutState state;
    try {
        auto plan = std::make_unique<CamcutPlan>();
        plan->net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(model.data()), model.size());
        if (plan->net.empty()) return std::unexpected("model: empty network");
        state.plan = std::move(plan);
    } catch (const cv::Exception& e) {
        return std::unexpected(fmt::format("model: {}", e.what()));
    }
    return state;
}

// Cuts the length into 192 cells and takes the pixels at one and three quarters of each. For
// length 1280, cell 0 gives 1280 / 768 = 1 and 3840 / 768 = 5. A length under 192 repeats pixels.
std::vector<SamplePair> sampling_pairs(uint64_t start, uint64_t length) {
    std::vector<SamplePair> out(kMaskSide);
    for (uint64_t k = 0; k < kMaskSide; ++k)
        out[k] = {start + (4 * k + 1) * length / 768, start + std::min(length - 1, (4 * k + 3) * length / 768)};
    return out;
}

void sample_input(CamcutState& state, const base::VideoFrame& frame) {
    const auto cols = sampling_pairs(state.roi.x, state.roi.w);
    const auto rows = sampling_pairs(state.roi.y, state.roi.h);
    const bool bgra = frame.format == base::kFormatBgra;
    const int red = bgra ? 2 : 0, blue = bgra ? 0 : 2;
    const int channel[3] = {red, 1, blue};
    const size_t stride = frame.row_bytes();
    const uint8_t* d = frame.data.data();
    for (size_t j = 0; j < kMaskSide; ++j) {
        const uint8_t* r0 = d + rows[j].a * stride;
        const uint8_t* r1 = d + rows[j].b * stride;
        for (size_t k = 0; k < kMaskSide; ++k) {
            size_t c0 = cols[k].a * 4, c1 = cols[k].b * 4;
            for (int p = 0; p < 3; ++p) {
                int ch = channel[p];
                unsigned sum = r0[c0 + ch] + r0[c1 + ch] + r1[c0 + ch] + r1[c1 + ch];
                // Four bytes sum to at most 4 * 255 = 1020, so the mean lands in 0..1.
                state.input[p * kMaskCells + j * kMaskSide + k] = static_cast<float>(sum / 1020.0);
            }
        }
    }
}

// Mask cells are relative to state.roi, so the fit and the reprojection both need the old region,
// which is replaced last.
void track_roi(CamcutState& state, std::span<const float> mask) {
    size_t count = 0, minc = kMaskSide, maxc = 0, minr = kMaskSide, maxr = 0;
    for (size_t j = 0; j < kMaskSide; ++j)
        for (size_t k = 0; k < kMaskSide; ++k)
            if (mask[j * kMaskSide + k] > 0.5f) {
                ++count;
                minc = std::min(minc, k), maxc = std::max(maxc, k);
                minr = std::min(minr, j), maxr = std::max(maxr, j);
            }
    Roi next{0, 0, state.frame_w, state.frame_h};
    // Fewer than 20 person cells count as nobody found and reopen the whole frame.
    if (count >= 20) {
        AxisFit x = fit_axis(state.roi.x, state.roi.w, state.frame_w, minc, maxc);
        AxisFit y = fit_axis(state.roi.y, state.roi.h, state.frame_h, minr, maxr);
        next = {x.start, y.start, x.length, y.length};
    }
    if (next == state.roi) return;
    if (state.prev_mask.size() == kMaskCells && next.w > 0 && next.h > 0 && state.roi.w > 0 && state.roi.h > 0)
        state.prev_mask = reproject(state.prev_mask, state.roi, next);
    else
        state.prev_mask.clear();
    state.roi = next;
}

std::expected<CutoutResult, std::string> run_camcut(CamcutState& state, const base::VideoFrame& frame) {
    const uint64_t w = frame.width, h = frame.height;
    // The region and previous mask only fit the old frame size, so both restart. This runs before
    // the checks, so a zero-sized frame resets them too.
    if (w != state.frame_w || h != state.frame_h) {
        state.frame_w = w, state.frame_h = h;
        state.roi = {0, 0, w, h};
        state.prev_mask.clear();
    }
    if (w == 0 || h == 0 || state.input.size() < kCamcutInputValues || frame.data.size() < w * h * 4)
        return std::unexpected(fmt::format("bad frame {}x{}", w, h));
    // Copied because track_roi moves state.roi below, while the result must name the region this
    // mask was sampled from.
    const Roi roi = state.roi;
    if (roi.w == 0 || roi.h == 0 || roi.x + roi.w > w || roi.y + roi.h > h)
        return std::unexpected(fmt::format("bad roi {} in {}x{}", roi_text(roi), w, h));
    if (!state.plan) return std::unexpected("run: no model");
    sample_input(state, frame);

    cv::Mat out;
    try {
        int shape[4] = {1, 3, static_cast<int>(kMaskSide), static_cast<int>(kMaskSide)};
        cv::Mat tensor(4, shape, CV_32F);
        float* t = tensor.ptr<float>();
        for (size_t i = 0; i < kCamcutInputValues; ++i) t[i] = 2 * state.input[i] - 1;
        state.plan->net.setInput(tensor, std::string(kCamcutInput));
    } catch (const cv::Exception& e) {
        return std::unexpected(fmt::format("input: {}", e.what()));
    }
    try {
        out = state.plan->net.forward(std::string(kCamcutOutput));
    } catch (const cv::Exception& e) {
        return std::unexpected(fmt::format("run: {}", e.what()));
    }
    if (out.depth() != CV_32F) return std::unexpected(fmt::format("output: element type {} is not f32", out.depth()));
    if (out.total() != kOutputValues || !out.isContinuous())
        return std::unexpected(fmt::format("output len {}", out.total()));
    // Skips the background plane. The person plane is copied because postprocess_mask rewrites it
    // in place.
    std::vector<float> person(out.ptr<float>() + kMaskCells, out.ptr<float>() + kOutputValues);

    // A cell covers roi.w / 192 by roi.h / 192 pixels, so both sigmas come to w / 96 frame pixels,
    // and the blur is round in the picture whatever the region's shape. The whole of 1280 x 720
    // gives 2 and 3.56 cells.
    const float sigma_x = 2.0f * static_cast<float>(w) / static_cast<float>(roi.w);
    const float sigma_y = 2.0f * static_cast<float>(w) / static_cast<float>(roi.h);
    // This stores prev_mask in the old region's cells and track_roi then moves it to the new ones,
    // so the order matters.
    ByteMask bytes = postprocess_mask(state.prev_mask, person, sigma_x, sigma_y);
    track_roi(state, person);
    return CutoutResult{roi, std::move(bytes.mask), bytes.mask_fg_pct};
}

}  // namespace mirun::capture
