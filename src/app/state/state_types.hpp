#pragma once
// Records that shared-state cells hold on behalf of other subsystems. Each starts as the least
// its cell needs; the owning subsystem grows it (or moves it to its own header and includes it here).
#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "app/layers/color.hpp"
#include "app/layers/layer.hpp"
#include "app/store/badge_files.hpp"
#include "app/store/settings.hpp"
#include "base/channel.hpp"
#include "base/json_box.hpp"
#include "base/threads.hpp"
#include "base/video_frame.hpp"
#include "capture/autofit.hpp"
#include "encode/codec.hpp"

namespace mirun::platform::gpu {
class Device;
}  // namespace mirun::platform::gpu
namespace mirun::signal {
class SignalClient;
}  // namespace mirun::signal

namespace mirun::app {

using Clock = std::chrono::steady_clock;

// A hardware-decoded picture, as the decoder hands it over.
using DecodedTexture = encode::DecodedTexture;

// What each peer announced about unpacking AlphaPack frames; `gone` marks a peer that left but
// whose connection is still being removed (it counts until then).
enum class AlphaPackCapability : uint8_t { unknown, capable, not_capable };
struct PeerCapability {
    AlphaPackCapability kind = AlphaPackCapability::unknown;
    Clock::time_point first_seen{};
    bool gone = false;
};
struct AlphaPackState {
    std::unordered_map<std::string, PeerCapability> peers;
};

// A canvas-sized premultiplied BGRA picture drawn behind the layers.
struct LayoutGuideImage {
    std::shared_ptr<const std::vector<uint8_t>> pixels;
    uint32_t width = 0;
    uint32_t height = 0;
};

// One shot at a time: counting while `due` is set, saving from firing until its outcome is recorded.
struct PhotoState {
    std::string last_file;   // name of the last saved photo, without folder
    std::string last_error;  // text of the last failure; emptied by a success
    std::optional<Clock::time_point> due;
    uint32_t total_ms = 0;
    std::optional<Clock::time_point> armed_at;
    uint64_t seq = 0;  // shots finished since start
    bool last_ok = false;
    bool saving = false;
};

struct StreamViewRect {
    bool set = false;
    int32_t x = 0, y = 0;
    uint32_t w = 0, h = 0;
};

// The selected own source.
struct SourceNone {};
struct SourceMonitor { uint32_t index = 0; };
struct SourceWindow { std::string title; };
struct SourceCamera { uint32_t index = 0; };
struct SourceImage {};
struct SourceSpout { std::string name; };
struct SourceOff {};
using CaptureSource = std::variant<SourceNone, SourceMonitor, SourceWindow, SourceCamera, SourceImage, SourceSpout, SourceOff>;
using GameSource = std::variant<SourceNone, SourceMonitor, SourceWindow, SourceCamera>;

struct EntryBackground {
    bool on = false;
    bool grad = true;
    Rgb c1, c2;
    uint8_t dir = 1;
};
// What the join command keeps of the entry screen.
struct EntryIdentity {
    std::string name;
    std::string title;
    std::optional<EntryBackground> bg;
};

struct SavedAvatarRect {
    std::string layer;
    NormRect rect;
    MaskShape mask = MaskShape::none;
    bool operator==(const SavedAvatarRect&) const = default;
};

// One layer's auto-fit outcome: its report, or why it was not fitted.
struct AutofitResult {
    std::string layer;
    std::optional<capture::AutofitReport> report;
    std::optional<std::string> error;
};
// One pending auto-fit, served on the compositor thread.
struct AutofitRequest {
    std::vector<std::string> layer_keys;
    uint8_t shot = 0;  // up, shoulder, bust, waist
    base::Channel<std::vector<AutofitResult>>::Sender reply;
};


// What is set aside while switching between the shared and the personal arrangement.
struct SavedArrangement {
    std::vector<std::pair<std::string, LayerVisual>> visuals;
    std::vector<std::string> order;
};

// The part of the own picture that a peer last reported showing ("dispsize").
struct DisplaySizeMemo {
    std::optional<NormRect> rect;
};

// Well above what the entry screen lets anyone type (20 and 30): the own name and title are refused
// beyond these, and a peer's are cut to them on receipt (a card is laid out every frame).
inline constexpr size_t kMaxNameCodePoints = 64;
inline constexpr size_t kMaxTitleCodePoints = 128;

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

// An image waiting for the page to decode it.
struct PendingImage {
    std::string peer_id;
    std::string data_url;
};

// The shared arrangement as this participant last saw or made it, by wire id (a user id, or an
// "item:" layer's own name), also for ids that have no layer yet.
struct LayoutHostState {
    std::string mode;  // the room's arrange mode; only "host" restricts who arranges
    std::optional<std::string> host_id;
    std::vector<std::string> order;  // front first
    std::unordered_map<std::string, NormRect> rects;
    std::unordered_map<std::string, bool> locks;
    std::unordered_map<std::string, base::JsonBox> props;  // style objects, merged key by key
    // The source rectangle each peer last announced with "srcrect", by user id.
    std::unordered_map<std::string, NormRect> src_rects;
    std::unordered_set<std::string> placed;
    std::unordered_set<std::string> restore_seen;
    // Every user id the current room has had (from its join on): layout messages about anyone
    // else are about nobody, and kept they would grow without end.
    std::unordered_set<std::string> members;
};

// The own picture's compose-lock crop and trim, as fractions of the full picture.
struct SendCrop {
    std::optional<NormRect> crop;
    std::array<float, 4> trim{0, 0, 0, 0};  // top, bottom, left, right
    // Where the own material lies in the send composite's frame, as fractions of it (none: all of
    // it). Written by the compositor; the full picture is this part of the composite.
    std::optional<NormRect> content;
};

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

// A room item's decoded pictures: straight-alpha RGBA frames, each shown for its own time. The
// frames never change once stored, so the shown one is handed out by reference.
using SharedVideoFrame = std::shared_ptr<const base::VideoFrame>;
struct RoomItem {
    std::vector<SharedVideoFrame> frames;
    std::vector<uint32_t> durations_ms;
    uint64_t idx = 0;
    uint32_t elapsed_ms = 0;
};

}  // namespace mirun::app
