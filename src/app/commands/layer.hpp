#pragma once
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/layers/layer.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::commands {

// Sets the top trim of the first layer of that name to min(0.45, top_px / src_h); a layer that
// is missing or has no source height yet is left alone.
void set_source_trim_top(SharedState& state, std::string_view layer_name, uint32_t top_px);

// The gates of the page's layer edits: the personal arrangement or the right to arrange the shared
// one, and for rectangles and trims also no compose lock and no stream mode. A refused edit
// changes nothing and still succeeds; a refused rectangle fails, since the page has already drawn
// the move.
bool may_arrange(SharedState& state);
bool may_edit(SharedState& state);

// A layer a command just added joins the shared layout, or the personal template in mode B.
void on_layer_added(SharedState& state, const std::string& name);

// At least 0.01 wide and high; a locked layer keeps its place. Shared unless mode B is on.
// Fails with the reason when the edit is refused, so the page learns its move did not hold.
std::expected<void, std::string> set_layer_rect(SharedState& state, uint64_t idx, NormRect rect);
// Each side 0..0.45. The host trims a peer at that peer's source; the own layer goes to the send
// side's own trim; any other layer keeps the trim itself.
void set_layer_trim(SharedState& state, uint64_t idx, std::array<float, 4> trim);
// Swaps with the layer `delta` places away; the index the layer ends at.
uint64_t move_layer(SharedState& state, uint64_t idx, int32_t delta);
void set_layer_locked(SharedState& state, uint64_t idx, bool locked);

}  // namespace mirun::app::commands
