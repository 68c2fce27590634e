#pragma once
#include <cstdint>
#include <string_view>

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::commands {

// Sets the top trim of the first layer of that name to min(0.45, top_px / src_h); a layer that
// is missing or has no source height yet is left alone.
void set_source_trim_top(SharedState& state, std::string_view layer_name, uint32_t top_px);

}  // namespace mirun::app::commands
