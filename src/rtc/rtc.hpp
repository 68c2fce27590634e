#pragma once
// The transport handle: one peer connection per remote participant, negotiation with the glare
// rule, repair, the peer-left hold, video send and receive. Every operation runs on the executor
// handed to build_rtc_api, which must be single-threaded (one io_context thread, or a strand);
// write_sample alone may be called from any thread.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.hpp"
#include "rtc/messages.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/sdp.hpp"

namespace mirun::rtc {

template <class T>
using Sender = typename base::Channel<T>::Sender;
template <class T>
using Receiver = typename base::Channel<T>::Receiver;
template <class T = void>
using Task = boost::asio::awaitable<T>;

struct IceServerEntry {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
};

struct RtcConfig {
    std::string self_id;
    std::vector<std::string> stun_urls;
    std::vector<IceServerEntry> ice_servers;
    std::optional<Sender<RtcStatus>> status_tx;
    std::optional<Sender<AppMessage>> app_message_tx;
    std::optional<Sender<FileEvent>> file_event_tx;
    // One "second" of the repair delays; shortened only by tests.
    std::chrono::milliseconds repair_second{1000};
};

// stun_urls holds the build's STUN server on port 3478.
RtcConfig make_rtc_config(std::string self_id);
RtcConfig with_status_tx(RtcConfig c, Sender<RtcStatus> tx);
RtcConfig with_app_message_tx(RtcConfig c, Sender<AppMessage> tx);
RtcConfig with_file_event_tx(RtcConfig c, Sender<FileEvent> tx);
RtcConfig with_ice_servers(RtcConfig c, std::vector<IceServerEntry> servers);

struct PeerEntry {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> signal_dc;
    std::shared_ptr<DataChannel> file_dc;
    std::vector<CandidateInit> pending_candidates;
    std::vector<CandidateInit> candidate_history;
    uint32_t ice_restarts = 0;
    bool making_offer = false;
    // When the own outstanding offer was begun; one older than the glare window counts as lost.
    std::optional<std::chrono::steady_clock::time_point> offer_started_at;
    bool remote_desc_set = false;
    bool is_offerer = false;
    bool candidate_cap_logged = false;
};

// A peer's input may not grow the candidate lists without bound.
inline constexpr size_t kMaxCandidates = 256;

struct RtcInner;
using Rtc = std::shared_ptr<RtcInner>;

struct RtcReceivers {
    Receiver<std::string> keyframe_requests;
    Receiver<RemoteAccessUnit> remote_video;
    Receiver<RemoteAudioPacket> remote_audio;
};

std::expected<std::pair<Rtc, RtcReceivers>, RtcError> build_rtc_api(RtcConfig config, Sender<SignalOut> signal_tx,
                                                                    boost::asio::any_io_executor executor);
const RtcConfig& rtc_config(const Rtc& rtc);

std::shared_ptr<PeerEntry> get_peer_connection(const Rtc& rtc, const std::string& peer_id);
std::vector<std::string> peer_ids(const Rtc& rtc);
Task<std::expected<std::shared_ptr<PeerEntry>, RtcError>> get_or_create_peer_connection(Rtc rtc, std::string peer_id,
                                                                                       bool is_offerer);
Task<> close_peer(Rtc rtc, std::string peer_id);
void spawn_close_peer_connection(std::shared_ptr<PeerConnection> pc);
// Closes every connection; the handle is unusable for new peers afterwards.
Task<> close_all(Rtc rtc);

struct CreatedConnection {
    std::shared_ptr<PeerConnection> pc;
    std::shared_ptr<DataChannel> signal_dc, file_dc;
};
std::expected<CreatedConnection, RtcError> create_peer_connection(const Rtc& rtc, const std::string& peer_id);
bool send_signal_json(const Rtc& rtc, const std::string& peer_id, const nlohmann::json& payload);
// Binary and text messages on a peer's file channel (the sending side of the framing).
bool send_file_text(const Rtc& rtc, const std::string& peer_id, const std::string& text);
bool send_file_chunk(const Rtc& rtc, const std::string& peer_id, std::span<const uint8_t> data);

// Negotiation.
Task<std::expected<void, RtcError>> connect_to(Rtc rtc, std::string peer_id);
Task<std::expected<void, RtcError>> make_offer(Rtc rtc, std::string peer_id, std::shared_ptr<PeerEntry> entry);
Task<std::expected<void, RtcError>> make_answer(Rtc rtc, std::string peer_id, std::shared_ptr<PeerConnection> pc);
void push_status_text(const Rtc& rtc, const std::string& peer_id, std::string text);

// Signalling from the service (the room events call these) or from the signal data channel.
// Crossing offers: the side whose id is smaller in byte order keeps its own offer and drops the
// peer's, as long as its own began less than the window ago (an older one was probably lost);
// the other side yields.
inline constexpr std::chrono::seconds kGlareWindow{10};
bool keeps_own_offer(std::string_view self_id, std::string_view from, const PeerEntry& entry, SigState sig,
                     std::chrono::steady_clock::time_point now);
Task<std::expected<void, RtcError>> handle_remote_offer(Rtc rtc, std::string from, std::string sdp);
Task<std::expected<void, RtcError>> handle_remote_answer(Rtc rtc, std::string from, std::string sdp);
Task<std::expected<void, RtcError>> handle_remote_candidate(Rtc rtc, std::string from, nlohmann::json candidate);
Task<> handle_signal_message(Rtc rtc, std::string peer_id, std::string message);
Task<> apply_buffered_candidates(Rtc rtc, std::string peer_id, std::shared_ptr<PeerEntry> entry);

// Repair.
Task<std::expected<void, RtcError>> make_ice_restart_offer(Rtc rtc, std::string peer_id);
Task<> renegotiate(Rtc rtc, std::string peer_id);
void schedule_reconnect(const Rtc& rtc, const std::string& peer_id);

// Peer-left hold.
Task<bool> on_peer_left(Rtc rtc, std::string peer_id);
bool is_peer_left_held(const Rtc& rtc, const std::string& peer_id);
void release_peer_left_hold(const Rtc& rtc, const std::string& peer_id);

// Video. write_sample is safe from any thread.
void write_sample(const Rtc& rtc, const Bytes& access_unit, std::chrono::nanoseconds duration);
bool request_keyframe(const Rtc& rtc, const std::string& peer_id);
// The session's task: a PLI for each peer id from the decoder side's queue.
Task<> keyframe_request_task(Rtc rtc, Receiver<std::string> recv_keyframe_queue);

// MIRUN_ICE_LOOPBACK=1 limits ICE to 127.0.0.1 (tests only).
bool ice_loopback_only();

}  // namespace mirun::rtc
