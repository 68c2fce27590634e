#pragma once
// The cells the room session writes: who this participant is in the room, the signalling handle,
// the peers and what they announced, the voice detection, and the publishing side of the media.
// A library below the shared state, so the state can hold it while net includes the state.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "app/layers/layer.hpp"
#include "app/net/cells/peer_message.hpp"
#include "app/pictures/pending_image.hpp"
#include "app/store/badge_files.hpp"
#include "audio/mic.hpp"
#include "base/channel.hpp"
#include "base/locked.hpp"
#include "signal/icestats.hpp"

namespace mirun::signal {
class SignalClient;
}  // namespace mirun::signal

namespace mirun::app {

// Well above what the entry screen lets anyone type (20 and 30): the own name and title are refused
// beyond these, and a peer's are cut to them on receipt (a card is laid out every frame).
inline constexpr size_t kMaxNameCodePoints = 64;
inline constexpr size_t kMaxTitleCodePoints = 128;

// The part of the own picture that a peer last reported showing ("dispsize").
struct DisplaySizeMemo {
    std::optional<NormRect> rect;
};

struct PeerInfo {
    std::string name;
    std::string title;
    bool speaking = false;
    std::optional<std::string> source_type;  // "share", "capture", "camera", ...
    DisplaySizeMemo dispsize;
};

// A peer's badge as its last announcement set it; the picture arrives once the page decoded it.
struct BadgePixels {
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};
struct PeerBadge {
    bool show = false;
    double size = 0;
    double off_x = 0;
    double off_y = 0;
    double border = 0;
    std::optional<BadgePixels> image;
};

struct SessionCells {
    base::Locked<std::string> my_user_id;
    base::Locked<std::string> my_name;
    base::Locked<std::shared_ptr<signal::SignalClient>> signal;  // null: not connected
    // Written only by the connected session: the signalling WebSocket is up.
    std::atomic<bool> ws_connected{false};
    std::atomic<bool> session_active{false};
    std::atomic<bool> room_locked{false};
    // Set at room-joined when the room had others in it. Also written by layout: the first layout
    // message takes it (reads and clears it in one step).
    std::atomic<bool> joined_with_peers{false};
    std::atomic<uint64_t> peer_count{0};
    base::Locked<std::unordered_map<std::string, PeerInfo>> peers;
    base::Locked<std::unordered_map<std::string, PeerBadge>> peer_badges;
    base::Locked<std::deque<PendingImage>> pending_peer_images;
    base::Locked<std::deque<PendingImage>> pending_badge_images;
    // Peers that announced a still-image avatar; only their decoded pixels are taken. Also written
    // by compose: a peer image layer taken away forgets its peer here.
    base::Locked<std::unordered_set<std::string>> image_source_peers;
    // Peers whose video is being received: an image avatar they withdraw leaves their layer alone.
    base::Locked<std::unordered_set<std::string>> video_peers;
    base::Locked<LocalBadge> local_badge;
    base::Locked<std::optional<std::string>> session_notice;
    base::Locked<signal::IceLegTable> ice_legs;
    // Messages for one peer, drained by the session's forwarding task; empty between sessions.
    base::Locked<std::optional<base::Channel<net::PeerMessage>::Sender>> peer_message_tx;

    // Voice activity.
    base::Locked<std::optional<std::string>> mic_device;
    base::Locked<std::optional<audio::MicCapture>> mic_capture;
    base::Locked<float> vad_threshold{0.04f};
    std::atomic<bool> local_speaking{false};

    // Publishing.
    base::Locked<uint32_t> publish_fps{30u};
    base::Locked<uint32_t> publish_bitrate_kbps{4000u};
    // What the encoders run with, fixed by start-up, so a bitrate chosen later applies at the next start.
    std::atomic<uint32_t> encoder_bitrate_kbps{4000u};
    // What the slowest peer's path carries, in bits/s: the running encoder stays under it as well
    // as under its own ceiling. 0 when no peer limits it.
    std::atomic<uint64_t> path_bitrate_bps{0};
    std::atomic<bool> publishing{false};
    std::atomic<bool> publish_composite{false};
    // Also written by compose: the AlphaPack reset ends packing on the published stream too.
    std::atomic<bool> publish_packed{false};
    std::atomic<uint64_t> send_generation{0};
    std::atomic<uint64_t> grab_races{0};
    std::atomic<bool> source_crop_supported{false};
    base::Locked<std::string> encode_status;
};

}  // namespace mirun::app
