#pragma once
// The send composite "Mirun Local": the local layers only, drawn apart from the canvas and
// announced as a Spout sender for the publisher, either on opaque green or alpha-packed when every
// peer can unpack. The GPU path draws it with a second GPU compositor on the loop's device, the CPU
// path in memory; the life of the composite, its logs and the state it keeps are the same on both.
// Driven by the compositor thread only.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/layers/layer.hpp"
#include "base/video_frame.hpp"
#include "render/gpu_compositor.hpp"

namespace mirun::app {

struct SharedState;

// Draws the send records over the clear colour and publishes the frame, packed or not as made.
class SendRenderer {
public:
    virtual ~SendRenderer() = default;
    virtual bool packed() const = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual std::expected<void, std::string> render(const std::vector<render::GpuLayer>& draws) = 0;
    // The last frame as drawn, before packing (B, G, R, A).
    virtual std::expected<base::VideoFrame, std::string> readback() = 0;
};

// How one compose path makes its send renderer; the error text is the failed step's. Without
// `make` the path has none (the GPU path without a device).
struct SendRendererMaker {
    std::function<std::expected<std::unique_ptr<SendRenderer>, std::string>(bool pack)> make;
    std::string_view kind;   // the renderer, in the failure log
    std::string_view where;  // where it draws, in the start log
};

// Green stays behind unkeyed sources; a packed frame carries its own transparency (R, G, B, A).
inline std::array<float, 4> send_clear_color(bool pack) {
    return pack ? std::array<float, 4>{0, 0, 0, 0} : std::array<float, 4>{0, 1, 0, 1};
}

// The GPU path's: a second compositor on `device`. `registrar` defaults to the Spout announcement
// of the picture.
SendRendererMaker gpu_send_renderer(const render::D3dDevice& device, render::SenderRegistrar registrar = {});

struct SendComposite {
    std::unique_ptr<SendRenderer> renderer;
    bool creation_failed = false;  // latched until the composite is not wanted or lobby idle ends
    std::optional<std::chrono::steady_clock::time_point> empty_since;
    bool shows_clear = false;  // the last render was of an empty list: drawing it again changes nothing
    std::optional<std::chrono::steady_clock::time_point> last_health_log;
    size_t last_health_count = 0;
    std::optional<std::chrono::steady_clock::time_point> last_share_log;
    bool share_game = false, share_avatar = false;
};

// None, silently, when disabled or when the path has no renderer; an error log and none when
// creation fails.
std::unique_ptr<SendRenderer> create_send_compositor(bool enabled, const SendRendererMaker& maker, bool pack);

// The tick's decision: create, rebuild for a new packing, or keep; writes the two state flags.
void update_send_compositor(SendComposite& send, SharedState& state, const SendRendererMaker& maker);

// Entering lobby idle: drops the renderer and clears the flags; says whether one existed.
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
