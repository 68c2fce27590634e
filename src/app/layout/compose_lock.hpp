#pragma once
// The host's compose lock: while it is on, edits of rectangles and trims are frozen, stream mode is
// forced on where a GPU device exists, and each participant sends only the part of its picture
// that the others report showing ("dispsize"), telling them that part with "srcrect".
#include <optional>

#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// Swaps the flag, saves or restores stream mode, and recomputes (on) or drops (off) the crop.
void set_compose_lock(SharedState& state, bool locked);

// The union of the reported parts when it leaves out a noticeable share of the picture (none
// without source-crop support), broadcast when it changed.
void update_compose_crop(SharedState& state);

// Every peer's last reported part, merged and grown by 0.02 on each side within the picture; none
// while nobody reported.
std::optional<NormRect> union_of_reported_rects(SharedState& state);

// Stores the crop; when it changed, tells the room with "srcrect" ([0,0,1,1] for none).
void broadcast_compose_crop(SharedState& state, std::optional<NormRect> crop);

}  // namespace mirun::app::layout
