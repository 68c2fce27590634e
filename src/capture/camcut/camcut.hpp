#pragma once
// One cut-out inference: keep a region of interest around the person, sample it to the model's
// 192 x 192 input, run the model, clean the person map up and move the region for the next frame.
// Everything here runs on the worker thread and owns no shared state.
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/video_frame.hpp"
#include "capture/camcut/camcut_mask.hpp"

namespace mirun::capture {

inline constexpr size_t kCamcutInputValues = 3 * kMaskCells;

struct CamcutPlan;  // the inference engine's prepared model

struct CamcutState {
    std::unique_ptr<CamcutPlan> plan;
    std::vector<float> input = std::vector<float>(kCamcutInputValues, 0.0f);  // R, G, B planes, 0..1
    std::vector<float> prev_mask;                                            // empty or 36,864 values
    Roi roi;
    uint64_t frame_w = 0, frame_h = 0;

    CamcutState();
    CamcutState(CamcutState&&) noexcept;
    CamcutState& operator=(CamcutState&&) noexcept;
    ~CamcutState();
};

std::expected<CamcutState, std::string> load_camcut_model(std::span<const uint8_t> model);
std::expected<CutoutResult, std::string> run_camcut(CamcutState& state, const base::VideoFrame& frame);

// Pieces of run_camcut, exposed for tests and benchmarks.
struct SamplePair {
    uint64_t a, b;
};
std::vector<SamplePair> sampling_pairs(uint64_t start, uint64_t length);  // 192 pairs
void sample_input(CamcutState& state, const base::VideoFrame& frame);
// The person mask after clean-up decides the next region; prev_mask moves with it.
void track_roi(CamcutState& state, std::span<const float> mask);

}  // namespace mirun::capture
