#pragma once
// Depacketisation and access-unit assembly of one remote video track, with the keyframe gate
// and the protective limits. No WebRTC stack here: packets come in, units and PLIs go out.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "rtc/messages.hpp"
#include "rtc/playout.hpp"
#include "rtc/reorder.hpp"

namespace mirun::rtc {

// Whether an Annex-B access unit holds an IDR slice (after a three- or four-byte start code).
bool contains_idr(std::span<const uint8_t> au);

inline constexpr size_t kMaxAccessUnitBytes = 8 * 1024 * 1024;
inline constexpr uint32_t kMaxAccessUnitsPerSecond = 120;
inline constexpr uint32_t kMaxAudioPacketsPerSecond = 200;

// RTP H.264 (packetization mode 1) to Annex-B with 4-byte start codes.
class H264Depacketizer {
public:
    // Appends what this payload completes to out; an error text for a payload it refuses.
    std::optional<std::string> push(std::span<const uint8_t> payload, std::vector<uint8_t>& out);
    void reset() {
        fu_.clear();
        in_fu_ = false;
    }
    size_t pending_bytes() const { return fu_.size(); }

private:
    std::vector<uint8_t> fu_;
    bool in_fu_ = false;
};

// Writes one PLI towards the track's sender; the error text on failure.
using PliWriter = std::function<std::optional<std::string>()>;

struct PliSender {
    std::string peer;
    std::optional<Clock::time_point> last_pli;
    PliWriter write;
    uint32_t media_ssrc = 0;
};

// At most one PLI per 500 ms; the interval starts before the write.
bool send_pli(PliSender& s, std::string_view reason, Clock::time_point now);

struct VideoRecvState {
    VideoRecvState(std::string peer_id, PliSender pli, base::Channel<RemoteAccessUnit>::Sender au_tx,
                   Clock::time_point now);
    std::string peer_id;
    PliSender pli;
    std::vector<uint8_t> au_buf;
    std::optional<uint32_t> prev_ts;
    Clock::time_point fps_window_start;
    H264Depacketizer depacketizer;
    base::Channel<RemoteAccessUnit>::Sender au_tx;
    uint64_t frames = 0;
    uint64_t dropped = 0;
    uint64_t lost_packets = 0;
    uint64_t keyframe_waits = 0;
    uint32_t frames_in_window = 0;
    bool awaiting_keyframe = false;
    bool damaged = false;
    bool drop_damaged = true;
    // When set, units wait here for their time instead of going straight on.
    std::optional<PlayoutHold> playout;
    Clock::time_point unit_arrival{};
};

// MIRUN_RECV_DROP_DAMAGED is read by the constructor.
VideoRecvState new_video_receive_state(std::string peer_id, PliSender pli,
                                       base::Channel<RemoteAccessUnit>::Sender au_tx, Clock::time_point now);
void depacketize_h264(VideoRecvState& s, std::vector<ReorderOutput>& out, Clock::time_point now);
void on_rtp_loss(VideoRecvState& s, uint64_t n, Clock::time_point now);
void emit_access_unit(VideoRecvState& s);

// One remote video track's receive path from packet to unit: impairment, reorder, assembly and
// counter reporting. The caller arms a timer for deadline() and calls expire() when it fires.
class VideoReceiver {
public:
    VideoReceiver(std::string peer_id, PliSender pli, base::Channel<RemoteAccessUnit>::Sender au_tx,
                  Clock::time_point now);
    void on_packet(RtpPacket p, Clock::time_point now);
    // Packets the stack will not deliver, retransmission having failed.
    void on_lost(uint16_t seq, uint32_t count, Clock::time_point now);
    void expire(Clock::time_point now);
    // The stream came back after a silence: what was sent meanwhile is gone, and so were the
    // keyframe requests sent into it, so one goes now whenever the last went.
    void back_after_silence(Clock::time_point now);
    std::optional<Clock::time_point> deadline() const;
    const VideoRecvState& state() const { return state_; }
    const ReorderBuffer& reorder() const { return reorder_; }

private:
    void report();
    void release(Clock::time_point now);
    VideoRecvState state_;
    ReorderBuffer reorder_;
    std::optional<RtpImpair> impair_;
    std::vector<ReorderOutput> out_;
    uint64_t reported_[5] = {};
};

// Per-peer receive disturbance counters for the whole process.
struct RecvCounterValues {
    uint64_t lost = 0, reordered = 0, late_or_duplicate = 0, keyframe_waits = 0, dropped = 0;
    bool operator==(const RecvCounterValues&) const = default;
};
void add_recv_counters(const std::string& peer_id, const RecvCounterValues& diff);
void clear_recv_counters();
std::vector<std::pair<std::string, RecvCounterValues>> recv_counters_snapshot();

// Forwards at most 200 audio packets per one-second window.
class AudioRateLimiter {
public:
    AudioRateLimiter(std::string peer_id, Clock::time_point now) : peer_id_(std::move(peer_id)), window_start_(now) {}
    // True when the packet is to be forwarded (and counted).
    bool admit(size_t payload_bytes, Clock::time_point now);
    uint64_t packets() const { return packets_; }

private:
    std::string peer_id_;
    Clock::time_point window_start_;
    uint32_t in_window_ = 0;
    uint64_t packets_ = 0;
};

// Seconds since start as the single-precision figure the windows compare against 1.0.
float seconds_since(Clock::time_point start, Clock::time_point now);

}  // namespace mirun::rtc
