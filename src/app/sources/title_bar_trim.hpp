#pragma once
// Finding a captured window's title bar: a band of uniformly coloured rows at the top of its
// first real picture, whose height becomes the layer's top trim.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/video_frame.hpp"

namespace mirun::app {

struct SharedState;

struct TitleScan {
    uint32_t x0 = 0, step = 1, x1 = 0, width = 0;
    size_t stride = 0;
    const uint8_t* pixels = nullptr;
};
struct RowSample {
    float m0 = 0, m1 = 0, m2 = 0;
    bool uniform = false;
};

RowSample scan_title_bar(const TitleScan& scan, uint32_t y);
// Share of pixels whose first three bytes are not all 0.
float non_black_share(const base::VideoFrame& frame);
std::optional<uint32_t> detect_title_bar_trim(const base::VideoFrame& frame);
void apply_title_bar_trim(SharedState& state, std::string_view layer_name, uint32_t px, uint32_t frame_h);

}  // namespace mirun::app
