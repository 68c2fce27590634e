#pragma once
// A thin adapter over one GStreamer webrtcbin peer connection. Stack callbacks arrive on
// GStreamer's threads; every event and completion here is handed to `post`, which must only
// schedule the work on the transport's executor. No GStreamer types leak out of this header.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rtc/messages.hpp"
#include "rtc/reorder.hpp"

namespace mirun::rtc {

enum class ConnState { Unspecified, New, Connecting, Connected, Disconnected, Failed, Closed };
enum class SigState { Unspecified, Stable, HaveLocalOffer, HaveRemoteOffer, HaveLocalPranswer, HaveRemotePranswer, Closed };
enum class DcState { Unspecified, Connecting, Open, Closing, Closed };
enum class SdpType { Offer, Answer };

std::string_view state_name(ConnState s);
std::string_view state_name(SigState s);

using Post = std::function<void(std::function<void()>)>;
template <class T>
using Done = std::function<void(std::expected<T, std::string>)>;

class DataChannel {
public:
    virtual ~DataChannel() = default;
    virtual DcState ready_state() const = 0;
    virtual bool send_text(const std::string& text) = 0;
    virtual bool send_binary(std::span<const uint8_t> data) = 0;
    // Bytes queued and not yet sent; 0 when the channel has no underlying stream.
    virtual uint64_t buffered_amount() const { return 0; }
};

struct RemoteTrack {
    enum class Kind { Video, Audio } kind;
    uint32_t ssrc = 0;
};

// Event hooks, each called through `post`.
struct PeerEvents {
    std::function<void(std::string_view text)> signal_text;
    std::function<void(std::vector<uint8_t> data)> signal_binary;
    std::function<void(std::string_view text)> file_text;
    std::function<void(std::vector<uint8_t> data)> file_binary;
    std::function<void()> signal_closed;
    // A local candidate; nothing once gathering is complete.
    std::function<void(std::optional<std::pair<unsigned, std::string>> candidate)> ice_candidate;
    std::function<void(ConnState)> connection_state;
    std::function<void()> negotiation_needed;
    std::function<void(RemoteTrack)> track;
    // RTP of a remote track; `release` must be called once the packet is handled (back-pressure).
    std::function<void(RemoteTrack::Kind, RtpPacket, std::function<void()> release)> rtp;
    // The peer asked for a keyframe of our video (PLI or FIR), or its video queue ran full.
    std::function<void()> keyframe_request;
    // The new connection's video waits for its first keyframe; said once.
    std::function<void()> first_keyframe_needed;
    // The stack gave up on `count` packets of the remote video from `seq` on, retransmission
    // included: nothing will fill that gap any more.
    std::function<void(uint16_t seq, uint32_t count)> video_lost;
    // The remote video arrives again after a second or more without a packet.
    std::function<void()> video_back;
};

// What the stack counts of one connection's video, both ways; counts since the connection began.
struct VideoLinkStats {
    uint64_t bytes_sent = 0;
    uint64_t packets_sent = 0;
    uint64_t media_packets_sent = 0;  // video packets as first sent, without retransmissions
    uint64_t rtx_sent = 0;
    uint64_t nack_received = 0;
    uint64_t pli_received = 0;
    // From the peer's latest receiver report on our video, when one has come; how many came.
    uint64_t reports_received = 0;
    // RTCP compounds of any kind from the peer: none for a while means the path is down.
    uint64_t rtcp_received = 0;
    std::optional<double> remote_fraction_lost;
    std::optional<int64_t> remote_packets_lost;
    std::optional<double> round_trip_ms;
    // The peer's receiver estimate (REMB), when it sends one.
    std::optional<uint64_t> remb_bps;
    uint64_t packets_received = 0;
    int64_t packets_lost = 0;
    uint64_t rtx_received = 0;
    uint64_t nack_sent = 0;
    uint64_t pli_sent = 0;
};

struct PeerSetup {
    std::string peer_id;
    std::optional<std::string> stun_uri;  // stun://host:port
    std::vector<std::string> turn_uris;   // turn(s)://user:pass@host:port, credentials encoded
    bool loopback_only = false;
};

class PeerConnection {
public:
    static std::expected<std::shared_ptr<PeerConnection>, std::string> create(PeerSetup setup, PeerEvents events,
                                                                             Post post);
    virtual ~PeerConnection() = default;

    virtual void create_offer(bool ice_restart, Done<std::string> done) = 0;
    virtual void create_answer(Done<std::string> done) = 0;
    virtual void set_local_description(SdpType type, const std::string& sdp, Done<void> done) = 0;
    virtual void set_remote_description(SdpType type, const std::string& sdp, Done<void> done) = 0;
    virtual std::optional<std::string> local_description() const = 0;
    virtual std::optional<std::string> remote_description() const = 0;
    virtual std::expected<void, std::string> add_ice_candidate(unsigned mline_index, const std::string& candidate) = 0;
    virtual ConnState connection_state() const = 0;
    virtual SigState signaling_state() const = 0;
    virtual std::shared_ptr<DataChannel> signal_channel() const = 0;
    virtual std::shared_ptr<DataChannel> file_channel() const = 0;
    // One access unit with its duration to our video track. Refused up to the first keyframe, asked
    // for through `first_keyframe_needed`, and while the connection's queue is full and then up to
    // the next keyframe, which is asked for through `keyframe_request`.
    virtual std::expected<void, std::string> write_sample(const Bytes& au, uint64_t duration_ns) = 0;
    // A PLI towards the sender of the remote video track.
    virtual std::expected<void, std::string> send_pli() = 0;
    // Sends our video under another payload type and negotiates it so: applied before a remote
    // offer, the answer carries video on that number. False once video has gone into the
    // connection under another number: the stack keeps that one.
    virtual bool use_video_payload_type(int payload_type) = 0;
    // The connection's video counters; an error text while the stack has none to give.
    virtual void video_stats(Done<VideoLinkStats> done) { done(std::unexpected("no statistics")); }
    // How long the receive side waits for a missing packet's retransmission.
    virtual void set_retransmission_wait(std::chrono::milliseconds) {}
    // What our answers to the peer's retransmission requests may take, in bits a second, and
    // the round trip, within which a request again for the same packet is not answered again.
    virtual void set_resend_limits(uint64_t, std::chrono::milliseconds) {}
    // RTCP compounds of any kind the peer sent so far; nothing where this is not counted.
    virtual std::optional<uint64_t> rtcp_received() const { return std::nullopt; }
    // Stops the connection; `done` follows once the stack has let go, then a Closed state event.
    virtual void close(std::function<void()> done) = 0;
};

// Turns a configured ICE server URL with credentials into the stack's TURN form; nothing for
// URLs that are not turn: or turns:.
std::optional<std::string> turn_uri(const std::string& url, const std::string& username, const std::string& credential);
std::optional<std::string> stun_uri(const std::string& url);

}  // namespace mirun::rtc
