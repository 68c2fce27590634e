#pragma once
// The send composite "Mirun Local": the local layers only, drawn by a second GPU compositor on the
// loop's device and announced as a Spout sender for the publisher, either on opaque green or
// alpha-packed when every peer can unpack. Driven by the compositor thread only.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/layers/layer.hpp"
#include "render/gpu_compositor.hpp"

namespace mirun::app {

struct SharedState;

struct SendComposite {
    std::unique_ptr<render::GpuCompositor> compositor;
    bool creation_failed = false;  // latched until the composite is not wanted or lobby idle ends
    std::optional<std::chrono::steady_clock::time_point> empty_since;
    std::optional<std::chrono::steady_clock::time_point> last_health_log;
    size_t last_health_count = 0;
    std::optional<std::chrono::steady_clock::time_point> last_share_log;
    bool share_game = false, share_avatar = false;
};

// None, silently, when disabled or without a device; an error log and none when creation fails.
// `registrar` defaults to the Spout announcement of the picture.
std::unique_ptr<render::GpuCompositor> create_send_compositor(bool enabled, const render::D3dDevice& device,
                                                               bool pack, render::SenderRegistrar registrar = {});

// The tick's decision: create, rebuild for a new packing, or keep; writes the two state flags.
void update_send_compositor(SendComposite& send, SharedState& state, const render::D3dDevice& device,
                            const render::SenderRegistrar& registrar = {});

// Entering lobby idle: drops the compositor and clears the flags; says whether one existed.
bool drop_send_compositor(SendComposite& send, SharedState& state);
// Leaving lobby idle: the next tick may try creating it again.
inline void clear_send_creation_latch(SendComposite& send) { send.creation_failed = false; }

struct SendShareInfo {
    bool on = false;
    NormRect rect{};
    bool circle = false;
};

// Where the local material lies in the send frame, as fractions of it: the union of the records'
// pictures as they are contain-fitted into their rectangles. None when nothing is drawn or the
// material fills the frame. The publisher sends only this part, so that every peer gets this
// participant's picture in its own shape, as the participant's own layer shows it.
std::optional<NormRect> send_content_box(const std::vector<render::GpuLayer>& send_draws, uint32_t width,
                                         uint32_t height);
// Renders one send frame (bracketed by two steps of the render sequence) and keeps the logs; the
// frame's content box goes to the own crop state (none in share mode, where the game screen fills
// the frame).
void composite_send_health(SendComposite& send, const std::vector<render::GpuLayer>& send_draws, uint64_t tick,
                           SharedState& state, const SendShareInfo& share, const std::vector<uint8_t>& send_keys,
                           std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

}  // namespace mirun::app
