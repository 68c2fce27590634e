#pragma once
// The host's compose lock: while it is on, edits of rectangles and trims are frozen, stream mode is
// forced on where a GPU device exists, and each participant sends only the part of its picture
// that the others report showing ("dispsize"), telling them that part with "srcrect".
#include <optional>
#include <string>

#include "app/layers/layer.hpp"
#include "signal/messages.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// Host only: tells the room, then locks or unlocks here.
void toggle_compose_lock(SharedState& state, bool locked);
// From the host only; the own echo is dropped.
void on_composelock(SharedState& state, const std::string& from, bool locked);
// A peer's crop of its picture: kept for its layer (and for one created later) when it is a usable
// part of the picture, refused with a warning otherwise.
void apply_srcrect(SharedState& state, const std::string& from, const signal::Rect& rect);
// A received part of a picture (srcrect, dispsize): finite, positive, clamped into the picture, and
// at least 0.01 a side; none otherwise.
std::optional<NormRect> part_of_picture(const signal::Rect& rect);
// While locked, a newcomer learns the own crop directly.
void send_compose_state_to_peer(SharedState& state, const std::string& peer);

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
