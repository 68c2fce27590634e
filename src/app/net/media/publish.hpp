#pragma once
// Publishers of a Spout source: the CPU capture publisher (read into memory, flatten onto green,
// encode; the CPU path's own composite taken as it is handed over) and the hardware-texture
// publisher, which falls back to the CPU one when the texture path cannot be set up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/net/media/encode.hpp"
#include "base/video_frame.hpp"

namespace mirun::platform::gpu {
class Device;
}

namespace mirun::app::net {

inline constexpr const char* kPublishTarget = "mirun_app::net::publish";

struct PublishSource {
    std::string name;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = base::kFormatBgra;
    uint32_t share_handle = 0;
    bool operator==(const PublishSource&) const = default;
};

// What publishing needs of the Spout receiver; tests install their own registry of senders.
struct SpoutPorts {
    std::function<std::optional<PublishSource>(const std::string& name)> read_sender_info;
    // Names in the sender list, in slot order, blank ones and duplicates dropped.
    std::function<std::vector<std::string>()> list_spout_senders;
    // The active-sender block's name, when it holds one.
    std::function<std::optional<std::string>()> active_sender_name;
    // The sender's pixels in its own channel order.
    // The picture copied into the given storage of an earlier one (or fresh storage when empty).
    std::function<std::expected<base::VideoFrame, std::string>(const PublishSource&, std::vector<uint8_t>)> grab_to_staging;
};
// The sender registry of this machine (capture's Spout reader); what is installed at start.
SpoutPorts capture_spout_ports();
void set_spout_ports(SpoutPorts ports);
SpoutPorts spout_ports();

// The own send composite's description: the CPU path's, handed over in memory, while its renderer
// lives, else the Spout sender "Mirun Local" of the GPU path.
std::optional<PublishSource> own_composite_info(SharedState& state);

// The avatar display is switched off (the capture source is Off).
bool capture_source_is_off(SharedState& state);

// One frame per tick at min(max(cap, 1), fps).
std::chrono::nanoseconds tick_length(uint32_t host_fps_cap, uint32_t fps);
// Composites every not fully opaque pixel over pure green (byte 1 is green in BGRA and RGBA).
void flatten_onto_green(std::vector<uint8_t>& pixels);

void spawn_publish_capture(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                           uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes);
// The texture path's device side; tests put the codec layer's fake hardware backend behind
// open_encoder and their own pictures behind grab_texture.
struct HwTexturePorts {
    std::function<std::expected<encode::Encoder, encode::CodecError>(std::shared_ptr<encode::hw::HwDevice>, uint32_t src_w,
                                                                     uint32_t src_h, uint32_t w, uint32_t h, uint32_t fps,
                                                                     uint64_t bitrate)>
        open_encoder;
    // Binds the Spout reader to the device; why shared textures cannot be opened there otherwise.
    std::function<std::expected<void, std::string>(encode::hw::HwDevice&)> bind_reader;
    // The sender's current picture copied into a BGRA texture of the publisher.
    std::function<std::expected<std::shared_ptr<encode::hw::HwTexture>, std::string>(encode::hw::HwDevice&,
                                                                                      const PublishSource&)>
        grab_texture;
};
HwTexturePorts default_hw_texture_ports();
void set_hw_texture_ports(HwTexturePorts ports);

// Resolves the video device of the gpu device (none here: the CPU publisher takes over).
void spawn_publish_hw_texture(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                              uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes,
                              std::shared_ptr<platform::gpu::Device> device);
// The publisher on a given video device; `adapter` is the description the reports carry.
void spawn_publish_hw_texture_on(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                                 uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes,
                                 std::shared_ptr<encode::hw::HwDevice> device, std::string adapter);

}  // namespace mirun::app::net
