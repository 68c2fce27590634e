#pragma once
// Voice-activity detection on the microphone's 20 ms block levels.
#include <cstdint>
#include <optional>
#include <string_view>

namespace mirun::app::net {

// A block at or above the threshold is speech; speaking ends after `hold` quiet blocks in a row.
struct VadDetector {
    float threshold = 0.04f;
    uint32_t hold = 20;
    uint32_t quiet_blocks = 0;
    bool speaking = false;
    // The new decision when this block changes it, else nothing.
    std::optional<bool> on_level(float level);
};

// The whole text as a float: optional sign, then digits with optional fraction and exponent, or
// inf / infinity / nan in any case. No blanks, no other characters.
std::optional<float> parse_vad_threshold(std::string_view text);
// MIRUN_VAD_THRESHOLD, read at every call; nothing when unset or not a number in that form.
std::optional<float> vad_threshold_from_env();

}  // namespace mirun::app::net
