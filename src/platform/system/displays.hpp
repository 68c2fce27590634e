#pragma once
// The desktop's displays as the diagnostics describe them: each output that shows part of the
// desktop, its current mode, whether it is the primary one, and what drives it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mirun::platform::system {

struct DisplayMode {
    uint32_t width = 0, height = 0, hz = 0;
};
struct DisplayInfo {
    std::string name;
    std::optional<DisplayMode> mode;  // nothing when the current mode cannot be read
    bool primary = false;
    std::string adapter;
};

// Nothing when no desktop can be reached.
std::optional<std::vector<DisplayInfo>> list_displays();

}  // namespace mirun::platform::system
