#pragma once
// The host adjusts another participant's picture at its source: "trimcmd" makes the participant
// crop its own source (and move its layer so the picture stays where it was), "sharecmd" sets the
// avatar's corner, size and shape in its screen-share composite and the zoom, pan and key
// threshold of its own source layer. The page's trim of the own layer takes the same path.
#include <array>
#include <string>
#include <string_view>

#include "app/layers/layer.hpp"
#include "signal/messages.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::layout {

using Trim = std::array<float, 4>;  // top, bottom, left, right

void send_trimcmd(SharedState& state, const std::string& peer, const Trim& trim);
void send_sharecmd(SharedState& state, const std::string& peer, const signal::ShareAvatarStyle& style);
void on_trimcmd(SharedState& state, const std::string& from, const signal::TrimSides& trim);
void on_sharecmd(SharedState& state, const std::string& from, const signal::ShareAvatarStyle& style);

// The page's trim of the own layer: cropped at the source when the send pipeline can, else shown
// locally only.
void apply_own_trim(SharedState& state, const Trim& trim);
void set_own_trim(SharedState& state, const Trim& trim);
// The top is never less than what the source itself hides (a window's title bar, say).
Trim floor_top_trim(SharedState& state, Trim trim);
// Sets the own layer's trim; keeping in place, its rectangle follows so the visible picture stays
// where it was, and the new rectangle is shared.
void trim_own_layer(SharedState& state, const Trim& trim, bool keep_in_place);

void apply_share_style(SharedState& state, const signal::ShareAvatarStyle& style);
// The avatar's frame in the screen-share composite: a corner ("tl", "tr", "bl", else bottom
// right), a height of `size` (0.2..0.5) and a circle's or a 16:9 width for the canvas aspect.
NormRect place_share_avatar(std::string_view pos, float size, float aspect, std::string_view shape);

}  // namespace mirun::app::layout
