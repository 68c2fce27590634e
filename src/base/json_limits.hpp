#pragma once
#include <cstddef>
#include <string_view>

namespace mirun::base {

// The deepest nesting of arrays and objects any JSON text may have, wherever it comes from
// (bridge bodies, data files, signalling, data channels, the room service). Walking, copying or
// re-serialising a value recurses once per level, so deeper input is refused before it is parsed.
inline constexpr size_t kMaxJsonDepth = 128;

// True when no array or object in `text` nests deeper than `max_depth`. A cheap scan over the raw
// text (strings skipped, escapes honoured); it does not validate the JSON.
bool json_nesting_within(std::string_view text, size_t max_depth = kMaxJsonDepth);

}  // namespace mirun::base
