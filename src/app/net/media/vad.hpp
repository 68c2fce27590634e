#pragma once
// Voice-activity detection on the microphone's 20 ms block levels.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <memory>
#include <optional>
#include <string_view>

namespace mirun::app {
struct SharedState;
}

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

// The detector of one capture, owned by the capture thread: a change of decision sets the own
// speaking flag and tells the room.
struct VadState {
    std::shared_ptr<SharedState> state;
    VadDetector detector;
    void on_level(float level);
};

// (Re)starts the microphone with a fresh detector while a room session is active; outside one
// it only stops a running capture. Blocks until the capture reports (bounded); a failure only
// turns the own speaking detection off, with a warning.
void start_vad(const std::shared_ptr<SharedState>& state);

// Stores the decision in the own speaking flag and sends it to the room when a client is there.
void announce_speaking(SharedState& state, bool active);

// How a "speaking" message is queued on the current signalling client (set where the client type
// is known; without it a change stays local). Fails with the client's error text.
using SpeakingSender = std::function<std::expected<void, std::string>(SharedState&, bool active)>;
void set_speaking_sender(SpeakingSender sender);

}  // namespace mirun::app::net
