#pragma once
// Keeping the own picture in its shared place when the picture changes: the switch between the
// capture source's layer and the shared game screen, and the one-time fit of a frame to its
// picture's aspect once the picture's size is known.
namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

// After the share switch changed: the new own layer takes the shared place (or the old own
// layer's frame), the lock state and the name card. Nothing in mode B.
void apply_share_mode(SharedState& state);

// Once per compositor tick: each layer whose picture size just became known gets a frame of the
// picture's aspect, once, unless the shared layout holds a place for it. Nothing in mode B.
void fit_frame_to_source_aspect(SharedState& state);

}  // namespace mirun::app::layout
