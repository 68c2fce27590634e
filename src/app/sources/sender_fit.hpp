#pragma once
// A shared-memory sender may offer far more than a layer can show: a picture larger than the
// canvas is reduced to fit within it as it is read, once a picture, so nothing after it (key
// colours, drawing, upload) pays on every tick for pixels no layer shows.
#include <cstdint>
#include <optional>

#include "base/video_frame.hpp"

namespace mirun::app::sources {

// Nothing when the picture fits within max_w x max_h; else the picture reduced to fit (aspect
// kept), each pixel the average of a 2 x 2 patch in the middle of its block, colour weighted by
// alpha.
std::optional<base::VideoFrame> reduced_to_fit(const base::VideoFrame& f, uint32_t max_w, uint32_t max_h);

}  // namespace mirun::app::sources
