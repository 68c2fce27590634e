#pragma once
// The cells the room backgrounds write: the offers, the selection and the shown copy, the own and
// the remembered background, and the background video's transfer and player. A library below the
// shared state, so the state can hold it while room_bg includes the state.
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/pictures/pending_image.hpp"
#include "base/locked.hpp"
#include "base/video_frame.hpp"
#include "encode/bg_video.hpp"

namespace mirun::app {

// A background video's description: SHA-256 of the file (64 lower-case hex digits), bytes, size, length.
struct RoomBgVideoInfo {
    std::string hash;
    uint64_t size = 0;
    uint32_t w = 0, h = 0;
    uint32_t dur_ms = 0;
    bool operator==(const RoomBgVideoInfo&) const = default;
};
using RoomBgVideoMeta = RoomBgVideoInfo;

// The video part of the room-background status the page reads.
struct RoomBgVideoStatus {
    bool enabled = false;
    std::string offered_hash, selected_hash, playing_hash, decoder;
    uint64_t frames = 0, loops = 0, order_violations = 0, max_gap_ms = 0, cached = 0, rx_bytes = 0, tx_bytes = 0;
    std::string rx_from, rx_hash;
    uint64_t rx_total = 0, rx_bytes_current = 0;
    std::string last_error;
};

// The decoded background the compositor spreads over the canvas (premultiplied BGRA).
struct RoomBgSelected {
    std::string owner;
    std::shared_ptr<const base::VideoFrame> image;
};

struct RoomBgCandidate {
    std::string name;
    std::string data_url;
    std::optional<RoomBgVideoInfo> video;
};

// The copy of the selected owner's candidate being shown, with its revision.
struct ShownRoomBg {
    std::string owner, rev, img;
    std::optional<RoomBgVideoInfo> video;
};

struct RememberedRoomBg {
    std::optional<std::string> cropped;
    std::optional<std::string> source;
    std::optional<std::array<double, 4>> crop;
    bool auto_offer = false;
    bool remember = true;
    std::string recv_policy = "auto";
    std::optional<RoomBgVideoInfo> video;
    bool operator==(const RememberedRoomBg&) const = default;
};

struct RoomBgCells {
    base::Locked<RoomBgVideoStatus> roombg_video;  // the stored video status
    base::Locked<std::optional<RoomBgSelected>> roombg_selected;
    base::Locked<std::unordered_map<std::string, RoomBgCandidate>> roombg_candidates;
    base::Locked<std::optional<PendingImage>> roombg_pending_decode;
    base::Locked<std::string> roombg_current;
    base::Locked<std::string> roombg_pending_confirm;
    base::Locked<std::optional<ShownRoomBg>> roombg_shown;
    // The background video's latest frame, written only by the player while its epoch is current.
    base::Locked<std::optional<encode::BgFrame>> roombg_video_frame;
    std::atomic<uint64_t> roombg_player_epoch{0};
    base::Locked<std::optional<std::string>> my_room_bg;
    base::Locked<std::optional<RoomBgVideoInfo>> my_room_bg_video;
    base::Locked<std::optional<RememberedRoomBg>> remembered_room_bg;
    // The remembered background was offered at start; a background the user offers clears it.
    std::atomic<bool> roombg_restored{false};
    std::atomic<uint64_t> roombg_generation{0};
};

}  // namespace mirun::app
