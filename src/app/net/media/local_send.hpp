#pragma once
// What to publish at a join and at every restart of the send pipeline: the own send composite,
// a legacy Spout source that is already a layer, a debug test pattern, or nothing (receive-only,
// with a deferred composite send that starts once the composite has material).
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/layers/canvas.hpp"
#include "app/layers/layer.hpp"
#include "app/net/media/encode.hpp"
#include "app/net/media/publish.hpp"

namespace mirun::app::net {

inline constexpr const char* kLocalSendTarget = "mirun_app::net::local_send";

using PublishedSize = std::optional<std::pair<uint32_t, uint32_t>>;

// The deferred composite send: it finishes (with the published size, or none when cancelled by a
// generation change) on its own; `done` reports that.
struct DeferredSend {
    base::Channel<PublishedSize>::Receiver done;
};

struct LocalSendResult {
    std::shared_ptr<DeferredSend> deferred;
    PublishedSize published;
};

// The layout side's part in publishing; unset hooks do nothing.
struct LocalSendHooks {
    std::function<std::optional<std::string>(const std::vector<LayerState>&)> find_local_source_layer;
    std::function<void(SharedState&, const std::string&)> restore_own_layer_place;
};
void set_local_send_hooks(LocalSendHooks hooks);

struct PublishSize {
    bool packed = false;
    uint32_t enc_w = 0, enc_h = 0;  // encoded (double height when packed)
    uint32_t pub_w = 0, pub_h = 0;  // logical
};
PublishSize publish_size(const PublishSource& src, CanvasSize canvas, const std::string& local_name);

bool is_sharing_game_screen(SharedState& state);
std::optional<PublishSource> next_spout_source_name(const std::vector<std::string>& senders,
                                                    const std::vector<std::string>& layer_names);
std::optional<PublishSource> pick_spout_source(SharedState& state);

boost::asio::awaitable<std::optional<PublishSource>> choose_local_source(std::shared_ptr<SharedState> state);
void start_send_pipeline(const SendTarget& target, std::shared_ptr<SharedState> state, const PublishSource& source,
                         uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes);
// The session tick: re-decides packing; true when a running send pipeline sends in another mode
// than the send composite now has. Nothing published never asks for a restart.
bool alpha_pack_mismatch(SharedState& state);

boost::asio::awaitable<LocalSendResult> start_local_send(SendTarget target, std::shared_ptr<SharedState> state,
                                                         uint32_t fps, KeyframeReceiver keyframes);

}  // namespace mirun::app::net
