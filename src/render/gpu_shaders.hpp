#pragma once
#include <string_view>

namespace mirun::render {

// The compositor's shader programs, one GLSL ES text with the entries vs, ps, ps_hit, ps_ring,
// ps_namecard, ps_bgvideo and ps_pack. Compiled at start, never read from disk.
extern const std::string_view kCompositorShaderSource;

}  // namespace mirun::render
