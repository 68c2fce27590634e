/*
 * Stores still pictures in the shared frame map under a layer name, keeps the layer list in step
 * with them, and updates that list from tick to tick. The adding functions store the frame first
 * and touch the list second, while the removing ones take the layer out before its frame or work
 * on one container at a time. The functions that take SharedState never hold two of its locks at
 * once, which matters because key_color_readback takes the frame lock while holding the layer
 * lock. The remaining functions lock nothing and work on containers the caller passes in.
 */
#include "app/compose/image_layers.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "app/compose/key_color.hpp"
#include "app/state/state.hpp"

namespace mirun::app {
namespace {

// An image that stays as it is until it is replaced, so what is drawn from it need not be again.
base::VideoFrame still_picture(std::vector<uint8_t> pixels, uint32_t width, uint32_t height) {
    base::VideoFrame f{std::move(pixels), width, height, base::kFormatRgba};
    f.change = base::PictureChange::fresh(height);
    return f;
}

}  // namespace

std::string push_image_layer(SharedState& state, std::vector<uint8_t> pixels, uint32_t width, uint32_t height) {
    // The counter only goes up, so a number is not handed out again after its layer has been
    // removed, and two simultaneous calls get different ones.
    uint64_t n = state.compose.image_layer_counter.fetch_add(1);
    std::string name = image_layer_name(n);
    state.compose.layer_frames.lock()->insert_or_assign(name,
                                                        still_picture(std::move(pixels), width, height));
    auto layers = state.layers.lock();
    // The size is read under the same lock as the push below, so it equals the index the new layer
    // will get.
    LayerState l = default_layer(LayerKind::image, name, layers->size());
    l.alpha = true;
    layers->push_back(std::move(l));
    return name;
}

// Returns true when a layer was added and false when the peer already had one; that layer keeps
// its place in the list and only its keying flags are reset.
bool set_peer_image_layer(SharedState& state, const std::string& user_id, std::vector<uint8_t> pixels, uint32_t width,
                          uint32_t height) {
    std::string name = peer_layer_name(user_id);
    // What the peer's video left behind has to go. With a stale alpha_pack_recv entry of 512x512,
    // animate_layers would take a new 512x512 picture for a packed one and record it as 512x256.
    state.compose.decoded_textures.lock()->erase(name);
    state.compose.alpha_pack_recv.lock()->erase(name);
    base::VideoFrame frame{std::move(pixels), width, height, base::kFormatRgba};
    uint8_t t = 0;
    // The frame must be examined before it is moved into the map below. Only green (1) and blue
    // (2) are accepted as keys here; magenta (3) becomes 0, and the picture is then drawn by its
    // alpha.
    if (!has_own_transparency(frame)) {
        uint8_t k = detect_key_color(frame);
        t = (k == 1 || k == 2) ? k : 0;
    }
    state.compose.layer_frames.lock()->insert_or_assign(name, std::move(frame));
    auto layers = state.layers.lock();
    auto apply = [&](LayerState& l) {
        l.alpha = t == 0;
        l.chroma = l.chroma_auto = t != 0;
        l.auto_key = t;
        // Drops a colour choice made for the previous picture, since key_color_readback passes
        // over layers where this is set.
        l.ck_explicit = false;
    };
    if (auto idx = find_layer_index(*layers, name)) {
        apply((*layers)[*idx]);
        return false;
    }
    LayerState l = default_layer(LayerKind::peer, name, layers->size());
    apply(l);
    layers->push_back(std::move(l));
    return true;
}

void set_avatar_image_source(SharedState& state, std::vector<uint8_t> pixels, uint32_t width, uint32_t height) {
    state.compose.layer_frames.lock()->insert_or_assign(std::string(kAvatarImageLayer),
                                                        still_picture(std::move(pixels), width, height));
    {
        auto layers = state.layers.lock();
        // An earlier avatar image layer is taken out before the push, so a repeated call replaces
        // it instead of adding a second one of the same name. The new layer lands at the end of
        // the list.
        retain_layers_except(*layers, kAvatarImageLayer);
        LayerState l = default_layer(LayerKind::avatar_image, std::string(kAvatarImageLayer), layers->size());
        l.alpha = true;
        layers->push_back(std::move(l));
    }
    *state.capture.capture_source.lock() = SourceImage{};
    // Raised after the source has been written, so a thread that sees the flag finds the new
    // value.
    state.capture.capture_source_changed.store(true);
}

std::expected<void, std::string> remove_image_layer(SharedState& state, size_t idx) {
    std::string name;
    {
        auto layers = state.layers.lock();
        if (idx >= layers->size()) return std::unexpected("レイヤーが見つかりません");
        if ((*layers)[idx].kind != LayerKind::image) return std::unexpected("画像レイヤーのみ削除できます");
        // The name is copied because the erase below destroys the layer, and the frame is removed
        // by name after the lock is released.
        name = (*layers)[idx].name;
        layers->erase(layers->begin() + static_cast<ptrdiff_t>(idx));
    }
    state.compose.layer_frames.lock()->erase(name);
    return {};
}

// Membership in image_source_peers decides the result, so a second call for the same peer returns
// false. The layer list and layer_frames are untouched here; remove_peer_layer clears those.
bool forget_peer_image(SharedState& state, const std::string& user_id) {
    if (state.session.image_source_peers.lock()->erase(user_id) == 0) return false;
    std::erase_if(*state.session.pending_peer_images.lock(), [&](const PendingImage& p) { return p.peer_id == user_id; });
    return true;
}

bool remove_peer_layer(SharedState& state, const std::string& user_id) {
    if (!forget_peer_image(state, user_id)) return false;
    std::string name = peer_layer_name(user_id);
    state.compose.layer_frames.lock()->erase(name);
    retain_layers_except(*state.layers.lock(), name);
    return true;
}

// Moves the own layers directly behind the game screen, keeping their relative order. For example
// [own A, game, peer, own B] becomes [game, own A, own B, peer]. Without a game screen or own
// layers the list stays as it is.
void regroup_own_layers(std::vector<LayerState>& layers) {
    auto game = find_layer_of_kind(layers, LayerKind::game_screen);
    if (!game) return;
    auto own_source = [](const LayerState& l) { return is_own_source(l.kind); };
    size_t k = std::count_if(layers.begin(), layers.end(), own_source);
    if (k == 0) return;
    // In order when the k layers right after the game screen are all own layers.
    bool in_order = layers.size() - *game - 1 >= k;
    // The length test above keeps this loop inside the list. As k counts the own layers of the
    // whole list, finding k in a row here proves that none stands elsewhere.
    for (size_t i = *game + 1; in_order && i <= *game + k; ++i) in_order = own_source(layers[i]);
    if (in_order) return;
    std::vector<LayerState> own;
    for (const auto& l : layers)
        if (own_source(l)) own.push_back(l);
    std::erase_if(layers, own_source);
    // Own layers that stood before the game screen shift it when they go; in the example above its
    // index falls from 1 to 0.
    auto again = find_layer_of_kind(layers, LayerKind::game_screen);
    if (!again) throw std::logic_error("ゲーム画面はアバター役ではないので retain で消えない");
    layers.insert(layers.begin() + static_cast<ptrdiff_t>(*again + 1), own.begin(), own.end());
}

std::unordered_set<std::string> peer_layers_with_picture(const std::vector<LayerState>& snapshot,
                                                         const std::unordered_set<std::string>& textures,
                                                         const std::unordered_map<std::string, base::VideoFrame>& frames) {
    std::unordered_set<std::string> out;
    for (const auto& l : snapshot)
        if (l.kind == LayerKind::peer && (textures.contains(l.name) || frames.contains(l.name)))
            out.insert(l.name);
    return out;
}

uint64_t count_frame_dropouts(const std::unordered_set<std::string>& had_picture,
                              const std::unordered_set<std::string>& with_picture,
                              const std::vector<LayerState>& snapshot) {
    uint64_t dropped = 0;
    // With had_picture {a, b, c}, with_picture {a} and layers a and b, the result is 1: b dropped
    // out, c is no longer listed.
    for (const auto& l : snapshot)
        if (l.kind == LayerKind::peer && had_picture.contains(l.name) && !with_picture.contains(l.name)) ++dropped;
    return dropped;
}

void animate_layers(std::vector<LayerState>& layers, const std::unordered_map<std::string, PeerInfo>& peers,
                    const std::optional<std::string>& own_layer_name, bool local_speaking, float dt,
                    const SizeLookup& source_size,
                    const std::unordered_map<std::string, std::pair<uint32_t, uint32_t>>& alpha_pack_recv,
                    uint32_t canvas_height) {
    for (LayerState& l : layers) {
        // An empty std::function throws when called, hence the test. A layer without a known size
        // keeps its last one.
        if (source_size) {
            if (auto size = source_size(l.name)) {
                auto [w, h] = *size;
                // Only a frame of exactly the recorded size counts as packed: 1280x1440 becomes
                // 1280x720, while any other size is kept whole.
                if (auto it = alpha_pack_recv.find(l.name); it != alpha_pack_recv.end() && it->second == *size)
                    h = std::max<uint32_t>(h / 2, 1);
                l.src_w = w;
                l.src_h = h;
            }
        }
        if (auto user = peer_user_id(l)) {
            if (auto it = peers.find(*user); it != peers.end()) {
                const PeerInfo& p = it->second;
                l.display_name = p.name;
                l.title = p.title;
                l.speaking = p.speaking;
                l.corner_mask = p.source_type == "capture" ? 0.05f : 0.0f;
                if (p.source_type == "share") {
                    // The shared picture is shown whole, in the 16:9 frame it was made in, whose
                    // outline carries the tile's border (a layer without a mask draws none).
                    l.mask = MaskShape::rect169;
                    l.avatar_scale = 1;
                    l.avatar_offset = {0, 0};
                    // The keying flags are set only on the tick the share begins, so later changes
                    // to them survive, whereas mask, scale and offset above are forced on every
                    // tick.
                    if (!l.share_recv) {
                        l.share_recv = true;
                        l.chroma = l.alpha = l.chroma_auto = false;
                        l.ck_explicit = true;
                    }
                } else if (l.share_recv) {
                    l.share_recv = false;
                    l.mask = MaskShape::none;
                    l.chroma = l.chroma_auto = true;
                    // Lets key_color_readback look for a backdrop colour again once the share has
                    // ended.
                    l.ck_explicit = false;
                }
            }
        } else if (own_layer_name && *own_layer_name == l.name) {
            l.speaking = local_speaking;
        }
        if (l.speaking && l.bounce_on_speak) {
            // The phase advances per millisecond and the absolute sine repeats every pi, so one
            // hop takes about 291 ms. A layer of height 0.5 on a 1080 canvas rises by at most 27
            // pixels.
            l.bounce_phase += 0.0108f * dt;
            l.bounce_offset = std::fabs(std::sin(l.bounce_phase)) * (l.rect.h * canvas_height) * 0.05f;
        } else {
            l.bounce_phase = 0;
            l.bounce_offset = std::max(l.bounce_offset - 0.12f * dt, 0.0f);
        }
        if (l.speaking && l.speak_shift) {
            // The level climbs from 0 to 1 in 100 ms and falls back in 200 ms. Turning speak_shift
            // off in mid-speech also lets it fade.
            if (l.speak_level < 1) l.speak_level = std::min(l.speak_level + dt / 100.0f, 1.0f);
        } else if (l.speak_level > 0) {
            l.speak_level = std::max(l.speak_level - dt / 200.0f, 0.0f);
        }
    }
}

SharePlacement place_avatars_in_game_screen(std::vector<LayerState>& layers, NormRect s, bool circle) {
    auto game = find_layer_of_kind(layers, LayerKind::game_screen);
    if (!game) return {};
    layers[*game].mask = MaskShape::rect169;
    NormRect g = layers[*game].rect;
    for (auto& l : layers) {
        if (!is_own_source(l.kind)) continue;
        // The given rectangle is relative to the game screen: with the screen at {0.1, 0.1, 0.8,
        // 0.8}, {0.5, 0.5, 0.25, 0.25} gives {0.5, 0.5, 0.2, 0.2}. All own layers receive the same
        // rectangle.
        l.rect = {g.x + g.w * s.x, g.y + g.h * s.y, g.w * s.w, g.h * s.h};
        l.mask = circle ? MaskShape::circle : MaskShape::rect169;
        l.border_width = 0;
    }
    return {true, *game};
}

}  // namespace mirun::app
