#pragma once
// A peer's pictures made no larger than its layer shows them: a picture drawn at a quarter of its
// size needs a sixteenth of its conversion, and a room of small layers many of those.
#include <cstdint>
#include <optional>
#include <utility>

namespace mirun::app {

// How many times smaller a side (1, 2, 4 or 8) the next pictures of a colour_width x colour_height
// stream are made for a layer that draws its whole picture at `drawn` canvas pixels across and
// down: the most that still leaves a texel for nearly every pixel (within 2 %, so that a
// picture drawn at its reduced size keeps it). Not drawn, or not known: 1.
uint32_t picture_reduction(uint32_t colour_width, uint32_t colour_height,
                           std::optional<std::pair<float, float>> drawn);

}  // namespace mirun::app
