#pragma once
// The person-segmentation model built into the program: an ONNX graph with input "x"
// (1 x 3 x 192 x 192, RGB planes in -1..1) and output "save_infer_model/scale_0.tmp_1"
// (1 x 2 x 192 x 192; plane 0 background, plane 1 person).
#include <cstdint>
#include <span>
#include <string_view>

namespace mirun::capture {

inline constexpr std::string_view kCamcutInput = "x";
inline constexpr std::string_view kCamcutOutput = "save_infer_model/scale_0.tmp_1";
inline constexpr int kCamcutSide = 192;

std::span<const uint8_t> camcut_model_bytes();

}  // namespace mirun::capture
