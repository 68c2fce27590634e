#pragma once
// The one shared application state: a record of independently guarded cells, created once at
// start-up (after the canvas size is fixed) and shared by reference count. There is no lock over
// the whole record; code takes one cell at a time except in the few fixed orders:
//   state query: layers -> namecard -> app_b
//   compose lock: stream_mode_saved -> gpu_device
//   anomaly log: session_log -> environment lines
//   compositor: layer_frames -> decoded_textures, and layers -> peers -> own_layer_name inside it
//   reconcile / key colours: layers -> one of layer_frames, decoded_textures, own_layer_name,
//                            entry_identity, layout_pending
//   shared name-card style received: a_namecard -> namecard
//   personal arrangement: layers -> a_visuals, a_order or b_visuals; b_visuals -> b_order
//   appearance save: app_a, app_b, canvas_selected, publish_fps, publish_bitrate_kbps,
//                    vad_threshold, canvas_bg, output_fps, arrange_mode_pref
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/diag/session_log.hpp"
#include "app/layers/canvas.hpp"
#include "app/layers/color.hpp"
#include "app/layers/layer.hpp"
#include "app/net/cells/peer_message.hpp"
#include "audio/mic.hpp"
#include "app/store/settings.hpp"
#include "app/state/state_types.hpp"
#include "base/channel.hpp"
#include "base/locked.hpp"
#include "base/video_frame.hpp"
#include "encode/bg_video.hpp"
#include "signal/icestats.hpp"

namespace mirun::app {

template <class T>
using Locked = base::Locked<T>;
template <class K, class V>
using Map = std::unordered_map<K, V>;

struct SharedState {
    // Sizes hit_mask from canvas_size(), so it must come after the canvas size is fixed.
    static std::shared_ptr<SharedState> create();
    SharedState();
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // Canvas, layers and outputs.
    Locked<std::vector<LayerState>> layers;
    Locked<std::vector<uint8_t>> hit_mask;
    Locked<Map<std::string, base::VideoFrame>> layer_frames;
    Locked<Map<std::string, DecodedTexture>> decoded_textures;
    Locked<Map<std::string, std::pair<uint32_t, uint32_t>>> alpha_pack_recv;
    Locked<AlphaPackState> alpha_pack_state;
    Locked<std::shared_ptr<platform::gpu::Device>> gpu_device;
    // The size chosen for the next start; created as the size in force.
    Locked<CanvasSize> canvas_selected;
    Locked<std::optional<Rgb>> canvas_bg;
    Locked<uint32_t> output_fps{30u};
    std::atomic<uint32_t> host_fps_cap{60};
    Locked<NamecardSettings> namecard;
    Locked<std::optional<LayoutGuideImage>> layout_guide;
    std::atomic<uint64_t> layout_guide_drawn{0};
    Locked<PhotoState> photo_state;
    std::atomic<bool> stream_mode{false};
    Locked<std::optional<bool>> stream_mode_saved;
    Locked<StreamViewRect> stream_view_rect;
    std::atomic<uint64_t> main_window_handle{0};
    std::atomic<uint64_t> stream_view_presents{0};
    std::atomic<uint64_t> stream_view_clicks{0};
    std::atomic<uint64_t> remote_dropout_frames{0};
    std::atomic<uint64_t> room_bg_drawn{0};
    std::atomic<uint64_t> rect_updates{0};
    std::atomic<uint64_t> image_layer_counter{0};
    std::atomic<bool> local_speaking{false};
    // The page's grid swatch: the preview keeps the canvas alpha in place of the checkerboard.
    std::atomic<bool> preview_keep_alpha{false};
    std::atomic<bool> lobby_idle_pending{true};

    // Send composite and publishing.
    // Written by the compositor on each tick: a send compositor exists, so "Mirun Local" is published.
    std::atomic<bool> send_composite_active{false};
    std::atomic<bool> send_composite_packed{false};
    std::atomic<bool> pack_requested{false};
    std::atomic<bool> pack_failed{false};
    std::atomic<bool> publish_packed{false};
    std::atomic<bool> publishing{false};
    std::atomic<uint32_t> send_layer_count{0};
    std::atomic<uint64_t> send_render_seq{0};
    std::atomic<uint64_t> send_empty_ticks{0};
    std::atomic<bool> publish_composite{false};
    std::atomic<uint64_t> send_generation{0};
    std::atomic<uint64_t> grab_races{0};
    // Kept by the stream-view and overlay windows.
    std::atomic<bool> stream_view_open{false};
    std::atomic<uint64_t> stream_overlay_presents{0};

    // Capture and local source.
    Locked<CaptureSource> capture_source;
    std::atomic<bool> capture_source_changed{false};
    Locked<Map<std::string, LayerState>> parked_layers;
    Locked<GameSource> game_source;
    std::atomic<bool> game_source_changed{false};
    // While sharing: the shared game window is in full screen and its pictures have stopped.
    std::atomic<bool> game_fullscreen{false};
    Locked<std::optional<std::string>> own_layer_name;
    Locked<std::optional<EntryIdentity>> entry_identity;
    // Name of the own layer that last received the entry background; cleared to apply it again.
    Locked<std::optional<std::string>> layout_pending;
    std::atomic<bool> share_on{false};
    Locked<std::vector<SavedAvatarRect>> share_avatar_rects;
    Locked<NormRect> share_avatar_rect{NormRect{0.67f, 0.67f, 0.33f, 0.33f}};
    std::atomic<bool> share_avatar_circle{false};
    std::atomic<bool> camera_cutout{false};
    std::atomic<bool> camera_cutout_failed{false};
    std::atomic<bool> capture_cursor_hidden{true};
    std::atomic<bool> capture_cursor_changed{false};
    std::atomic<bool> trim_manual_request{false};
    std::atomic<bool> game_trim_manual_request{false};
    std::atomic<uint32_t> capture_monitor{0};
    std::atomic<bool> capture_monitor_changed{false};
    Locked<std::optional<AutofitRequest>> autofit_request;

    // Appearance, settings and personal arrangement.
    Locked<ModeBSettings> app_a;
    Locked<ModeBSettings> app_b;
    std::atomic<bool> mode_b{false};
    Locked<Map<std::string, LayerVisual>> b_visuals;
    Locked<Map<std::string, LayerVisual>> a_visuals;
    Locked<std::vector<std::string>> b_order;
    // The shared drawing order as mode B found it: nobody may have sent a z-order to restore.
    Locked<std::vector<std::string>> a_order;
    Locked<std::optional<NamecardSettings>> a_namecard;
    Locked<std::optional<NamecardSettings>> b_namecard;
    // B's show_self to put back when a game-screen share that turned it on ends.
    Locked<std::optional<bool>> saved_show_self;
    Locked<uint32_t> publish_fps{30u};
    Locked<uint32_t> publish_bitrate_kbps{4000u};
    // What the encoders run with, fixed by start-up, so a bitrate chosen later applies at the next start.
    std::atomic<uint32_t> encoder_bitrate_kbps{4000u};
    Locked<float> vad_threshold{0.04f};
    std::atomic<bool> vcam{false};
    Locked<std::optional<std::string>> arrange_mode_pref;
    Locked<LocalBadge> local_badge;

    // Room session.
    Locked<std::string> my_user_id;
    Locked<std::shared_ptr<signal::SignalClient>> signal;  // null: not connected
    Locked<Map<std::string, PeerInfo>> peers;
    Locked<Map<std::string, PeerBadge>> peer_badges;
    Locked<std::deque<PendingImage>> pending_peer_images;
    Locked<std::deque<PendingImage>> pending_badge_images;
    // Peers that announced a still-image avatar; only their decoded pixels are taken.
    Locked<std::unordered_set<std::string>> image_source_peers;
    // Peers whose video is being received: an image avatar they withdraw leaves their layer alone.
    Locked<std::unordered_set<std::string>> video_peers;
    Locked<LayoutHostState> layout_host;
    Locked<std::string> my_name;
    std::atomic<bool> joined_with_peers{false};
    Locked<std::optional<std::string>> session_notice;
    Locked<std::optional<std::string>> toast;
    Locked<std::optional<std::string>> mic_device;
    Locked<std::string> encode_status;
    Locked<SessionLog> session_log;
    Locked<signal::IceLegTable> ice_legs;
    std::atomic<bool> session_active{false};
    std::atomic<bool> room_locked{false};
    std::atomic<bool> compose_locked{false};
    Locked<SendCrop> compose_crop;
    std::atomic<bool> source_crop_supported{false};
    std::atomic<uint64_t> peer_count{0};
    // Written only by the connected session: the signalling WebSocket is up.
    std::atomic<bool> ws_connected{false};
    Locked<std::optional<audio::MicCapture>> mic_capture;
    // Messages for one peer, drained by the session's forwarding task; empty between sessions.
    Locked<std::optional<base::Channel<net::PeerMessage>::Sender>> peer_message_tx;

    // Room backgrounds and room items.
    Locked<RoomBgVideoStatus> roombg_video;  // the stored video status
    Locked<std::optional<RoomBgSelected>> roombg_selected;
    Locked<Map<std::string, RoomBgCandidate>> roombg_candidates;
    Locked<std::optional<PendingImage>> roombg_pending_decode;
    Locked<std::string> roombg_current;
    Locked<std::string> roombg_pending_confirm;
    Locked<std::optional<ShownRoomBg>> roombg_shown;
    // The background video's latest frame, written only by the player while its epoch is current.
    Locked<std::optional<encode::BgFrame>> roombg_video_frame;
    std::atomic<uint64_t> roombg_player_epoch{0};
    Locked<std::optional<std::string>> my_room_bg;
    Locked<std::optional<RoomBgVideoInfo>> my_room_bg_video;
    Locked<std::optional<RememberedRoomBg>> remembered_room_bg;
    // The remembered background was offered at start; a background the user offers clears it.
    std::atomic<bool> roombg_restored{false};
    std::atomic<uint64_t> roombg_generation{0};
    // Room items by item name: every known data URL, the URLs waiting for the page (at most one per
    // name), the items whose frames are still arriving, the complete ones, and the frame each item
    // layer shows now (the compositor reads it in place of layer_frames).
    Locked<Map<std::string, std::string>> room_item_urls;
    Locked<std::deque<std::pair<std::string, std::string>>> pending_room_items;
    Locked<Map<std::string, RoomItem>> room_item_assembly;
    Locked<Map<std::string, RoomItem>> room_items;
    Locked<Map<std::string, SharedVideoFrame>> room_item_frames;
};

// Decrements peer_count without going below zero.
void decrement_peer_count(SharedState& state);

}  // namespace mirun::app
