#pragma once
// The cells the capture of the own sources writes: which source and game screen are chosen, the
// own layer, the entry screen's identity and the capture switches. A library below the shared
// state, so the state can hold it while the sources include the state.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "app/layers/color.hpp"
#include "app/layers/layer.hpp"
#include "base/locked.hpp"

namespace mirun::app {

// The selected own source.
struct SourceNone {};
struct SourceMonitor { uint32_t index = 0; };
struct SourceWindow { std::string title; };
struct SourceCamera { uint32_t index = 0; };
struct SourceImage {};
struct SourceSpout { std::string name; };
struct SourceOff {};
using CaptureSource = std::variant<SourceNone, SourceMonitor, SourceWindow, SourceCamera, SourceImage, SourceSpout, SourceOff>;
using GameSource = std::variant<SourceNone, SourceMonitor, SourceWindow, SourceCamera>;

struct EntryBackground {
    bool on = false;
    bool grad = true;
    Rgb c1, c2;
    uint8_t dir = 1;
};
// What the join command keeps of the entry screen.
struct EntryIdentity {
    std::string name;
    std::string title;
    std::optional<EntryBackground> bg;
};

struct CaptureCells {
    // Also written by compose: choosing the avatar image makes the image the own source.
    base::Locked<CaptureSource> capture_source;
    // Taken by the reconciliation. Also written by compose, with the source above, and by
    // net/session, which forgets at leave a capture chosen for the room left.
    std::atomic<bool> capture_source_changed{false};
    base::Locked<std::unordered_map<std::string, LayerState>> parked_layers;
    base::Locked<GameSource> game_source;
    std::atomic<bool> game_source_changed{false};
    // While sharing: the shared game window is in full screen and its pictures have stopped.
    std::atomic<bool> game_fullscreen{false};
    // Also written by net: a send pipeline that starts names the layer it publishes from.
    base::Locked<std::optional<std::string>> own_layer_name;
    base::Locked<std::optional<EntryIdentity>> entry_identity;
    // Name of the own layer that last received the entry background; cleared to apply it again.
    // Also written by layout: the first layout snapshot of a room with others in it clears it.
    base::Locked<std::optional<std::string>> layout_pending;
    std::atomic<bool> share_on{false};
    std::atomic<bool> camera_cutout{false};
    std::atomic<bool> camera_cutout_failed{false};
    std::atomic<bool> capture_cursor_hidden{true};
    std::atomic<bool> capture_cursor_changed{false};
    std::atomic<bool> trim_manual_request{false};
    std::atomic<bool> game_trim_manual_request{false};
    std::atomic<uint32_t> capture_monitor{0};
    std::atomic<bool> capture_monitor_changed{false};
};

}  // namespace mirun::app
