#pragma once
// The receive side: one task per room join takes every peer's access units, gates each peer on a
// keyframe, keeps its "peer:" layer and decoder pipeline, watches for stalls and asks for
// keyframes; the decoder threads store pictures straight into the shared frame maps.
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "encode/codec.hpp"
#include "rtc/messages.hpp"

namespace mirun::encode::hw {
class HwDevice;
}
namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

inline constexpr const char* kReceiveTarget = "mirun_app::net::receive";

using encode::ByteView;
using AuBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Units waiting for one peer's decoder: two seconds of video at 30 fps. A decoder that falls
// further behind gets nothing more until the next keyframe, so its queue cannot grow without end.
inline constexpr size_t kMaxQueuedAccessUnits = 60;
// No layer is drawn larger than the canvas and an alpha-packed picture stacks two of them; this
// many times that still covers senders that do not scale down to our canvas, and refuses
// pictures whose decoding alone would cost more than composing the whole canvas.
inline constexpr uint32_t kReceiveSizeFactor = 2;
// Whether a remote picture of this size is one any layer of this canvas could use.
bool remote_size_allowed(uint32_t width, uint32_t height, uint32_t canvas_width, uint32_t canvas_height);

// One assembled access unit of a peer, as the transport hands it over.
using ReceivedAccessUnit = rtc::RemoteAccessUnit;

struct DecodePipeline {
    base::Channel<AuBytes>::Sender tx;
    std::shared_ptr<std::atomic<uint64_t>> frames;  // pictures stored so far
};

std::optional<DecodePipeline> start_decode_pipeline(std::shared_ptr<SharedState> state, const std::string& layer,
                                                    uint32_t width, uint32_t height, AuBytes first);
std::optional<DecodePipeline> spawn_inproc_sw_decode(std::shared_ptr<SharedState> state, const std::string& layer,
                                                     AuBytes first);

// The video device hardware decoders work on (the compositor's); none means software decoding.
using HwDecodeDeviceHook = std::function<std::shared_ptr<encode::hw::HwDevice>(SharedState&)>;
void set_hw_decode_device_hook(HwDecodeDeviceHook hook);
// Called after a "peer:" layer was pushed and the layer lock released, so the layout places it.
using LayerAddedHook = std::function<void(SharedState&, const std::string& layer)>;
void set_layer_added_hook(LayerAddedHook hook);

// Decoder stores are tagged with the pipeline that made them: once a newer pipeline took the layer
// or the peer left, a draining thread's late pictures are dropped.
uint64_t begin_decode_generation(SharedState& state, const std::string& layer);
void end_decode_generation(SharedState& state, const std::string& layer);
// Runs `store` while `generation` still owns the layer; false when it no longer does.
bool store_if_current(SharedState& state, const std::string& layer, uint64_t generation,
                      const std::function<void()>& store);

std::string sanitize_file_component(std::string_view text);
void dump_received_au(const std::string& layer, encode::ByteView bytes);

// Ends when either input channel closes.
boost::asio::awaitable<void> receive_task(std::shared_ptr<SharedState> state,
                                          base::Channel<ReceivedAccessUnit>::Receiver access_units,
                                          base::Channel<std::string>::Receiver peer_left,
                                          base::Channel<std::string>::Sender keyframe_requests);

}  // namespace mirun::app::net
