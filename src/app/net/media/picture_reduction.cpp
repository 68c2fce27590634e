/*
 * Picks a power-of-two reduction that keeps the picture large enough for its drawn size on both
 * axes.
 */
#include "app/net/media/picture_reduction.hpp"

namespace mirun::app {

uint32_t picture_reduction(uint32_t colour_width, uint32_t colour_height,
                           std::optional<std::pair<float, float>> drawn) {
    constexpr uint32_t kMost = 8;
    // Written as a negated comparison so that NaN is turned away along with zero and negative
    // sizes.
    if (!drawn || !(drawn->first > 0) || !(drawn->second > 0)) return 1;
    const float across = static_cast<float>(colour_width) * 1.02f / drawn->first;
    const float down = static_cast<float>(colour_height) * 1.02f / drawn->second;
    // For 1280x720 drawn at 330x186 the ratios are about 3.96 and 3.95, so 2 fits and 4 does not.
    uint32_t by = 1;
    while (by < kMost && static_cast<float>(by * 2) <= across && static_cast<float>(by * 2) <= down) by *= 2;
    return by;
}

}  // namespace mirun::app
