#pragma once
// Layers of still pictures the page decodes (decoration images, the own avatar image, a peer's
// image avatar), the per-tick layer animation (source sizes, peer announcements, speaking bounce
// and speak level), and small list services the frame loop uses.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/net/cells/session_cells.hpp"
#include "base/video_frame.hpp"

namespace mirun::app {

struct SharedState;

std::string push_image_layer(SharedState& state, std::vector<uint8_t> pixels, uint32_t width, uint32_t height);
bool set_peer_image_layer(SharedState& state, const std::string& user_id, std::vector<uint8_t> pixels, uint32_t width,
                          uint32_t height);
void set_avatar_image_source(SharedState& state, std::vector<uint8_t> pixels, uint32_t width, uint32_t height);
std::expected<void, std::string> remove_image_layer(SharedState& state, size_t idx);
// Both true when the peer had an image avatar: the first drops the picture and its queue entry
// and leaves the layer (its video paints it), the second removes the layer as well.
bool forget_peer_image(SharedState& state, const std::string& user_id);
bool remove_peer_layer(SharedState& state, const std::string& user_id);

void regroup_own_layers(std::vector<LayerState>& layers);
std::unordered_set<std::string> peer_layers_with_picture(const std::vector<LayerState>& snapshot,
                                                         const std::unordered_set<std::string>& textures,
                                                         const std::unordered_map<std::string, base::VideoFrame>& frames);
// Peers that had a picture last tick, are still named by a layer and have none now: a peer whose
// layer went away left, its picture did not drop out.
uint64_t count_frame_dropouts(const std::unordered_set<std::string>& had_picture,
                              const std::unordered_set<std::string>& with_picture,
                              const std::vector<LayerState>& snapshot);
template <class V>
void prune_layer_cache(std::unordered_map<std::string, V>& cache, const std::vector<LayerState>& snapshot) {
    std::erase_if(cache, [&](const auto& entry) {
        for (const auto& l : snapshot)
            if (l.name == entry.first) return false;
        return true;
    });
}

using SizeLookup = std::function<std::optional<std::pair<uint32_t, uint32_t>>(const std::string& name)>;
// Once per tick over the locked layer list; dt in milliseconds.
void animate_layers(std::vector<LayerState>& layers, const std::unordered_map<std::string, PeerInfo>& peers,
                    const std::optional<std::string>& own_layer_name, bool local_speaking, float dt,
                    const SizeLookup& source_size,
                    const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>& alpha_pack_recv,
                    uint32_t canvas_height);

struct SharePlacement {
    bool found = false;
    size_t game_index = 0;
};
// Places the own layers inside the shared game screen.
SharePlacement place_avatars_in_game_screen(std::vector<LayerState>& layers, NormRect share_rect, bool circle);

}  // namespace mirun::app
