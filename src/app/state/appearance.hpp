#pragma once
// appearance.json and the cells it keeps: what start-up applies and what a save takes.
#include "app/store/settings.hpp"

namespace mirun::app {

struct SharedState;

// The saved values, read under the appearance-save lock order. A canvas of 0x0 (nothing chosen)
// saves the size in force, which is what the next start should use.
AppearanceValues appearance_values(SharedState& state);
// Writes the ten saved values of the state to appearance.json; a failure is logged and returned
// (the values stay in force for this run).
[[nodiscard]] std::expected<void, std::string> save_appearance(SharedState& state);

// Start-up: the loaded values into their cells. Output fps is clamped to 15..60 and publish fps
// to 1..60 (a saved 0 would divide by zero later), the bitrate and the voice threshold to their
// setters' ranges; the canvas background is taken only from a text beginning with '#'.
void apply_saved_settings(SharedState& state, const PersistedSettings& saved);

}  // namespace mirun::app
