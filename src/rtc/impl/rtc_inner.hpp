#pragma once
// What stands behind the transport handle: the shared record, one record per peer and the
// entry points the transport's own tests drive directly. Nothing outside src/rtc includes this.
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/locked.hpp"
#include "rtc/peer_connection.hpp"
#include "rtc/rtc.hpp"
#include "rtc/sdp.hpp"

namespace mirun::rtc::impl {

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
    // Candidates taken since the last remote description was applied, and whether the refusal of
    // the ones past the bound was logged.
    size_t candidates_taken = 0;
    bool candidate_refusal_logged = false;
    // When the peer's latest offers were taken, oldest first, at most kOfferBurst of them.
    std::deque<std::chrono::steady_clock::time_point> offers_taken;
};

// A peer's input may not grow the candidate lists without bound: this many for one description.
inline constexpr size_t kMaxCandidates = 256;
// A candidate line is under 200 bytes with an IPv6 address, a host name and every extension; one of
// a kilobyte is no candidate.
inline constexpr size_t kMaxCandidateBytes = 1024;
// A peer's offers beyond a few at once wait, about one a second: each may build a connection (a
// pipeline, and a keyframe forced for its start). Glare, repair and renegotiation stay within.
inline constexpr size_t kOfferBurst = 4;
inline constexpr std::chrono::seconds kOfferWindow{4};
// One peer's signalling waiting for its turn; an answer or a candidate past it is refused.
inline constexpr size_t kMaxQueuedSignals = 2 * kMaxCandidates;

// One peer's offers, answers and candidates, taken in arrival order one at a time (rtc.cpp).
struct PeerSignals;
// ICE restarts and rebuilds of one peer draw on this one budget.
inline constexpr uint32_t kRepairBudget = 3;

using ConnectionFactory = std::function<std::expected<std::shared_ptr<PeerConnection>, std::string>(
    PeerSetup, PeerEvents, Post)>;

struct RtcInner {
    boost::asio::any_io_executor ex;
    RtcConfig config;
    Sender<SignalOut> signal_tx;
    Sender<std::string> keyframe_request_tx;
    Sender<std::string> first_keyframe_tx;
    Sender<RemoteAccessUnit> remote_video_tx;
    Sender<RemoteAudioPacket> remote_audio_tx;
    Sender<uint64_t> path_bitrate_tx;
    // What each connection's path carries, by connection: a rebuilt peer's old record goes alone.
    std::map<const void*, uint64_t> path_rates;
    uint64_t published_path_rate = 0;
    // When a path's rate last fell: one encode serves every peer, so each of them sends less.
    std::optional<std::chrono::steady_clock::time_point> path_rate_fell_at;
    base::Locked<std::map<std::string, uint32_t>> remote_ssrcs;
    std::map<std::string, std::shared_ptr<PeerEntry>> peers;
    // Only while a peer has signalling waiting or in hand.
    std::map<std::string, std::shared_ptr<PeerSignals>> signals;
    // When an oversized candidate was last logged, and how many were refused since.
    std::optional<std::chrono::steady_clock::time_point> oversized_candidate_logged_at;
    uint64_t oversized_candidates = 0;
    base::Locked<std::set<std::string>> peer_left_hold;
    std::mutex video_mutex;
    std::vector<std::weak_ptr<PeerConnection>> video_sinks;
    bool shut_down = false;
    // The stack's connections; tests put a wrapper around them.
    ConnectionFactory make_connection = PeerConnection::create;
};

struct Access {
    static const std::shared_ptr<RtcInner>& inner(const Rtc& rtc) { return rtc.inner_; }
    static Rtc handle(std::shared_ptr<RtcInner> inner) { return Rtc(std::move(inner)); }
};

// Crossing offers: the side whose id is smaller in byte order keeps its own offer and drops the
// peer's, as long as its own began less than the window ago (an older one was probably lost);
// the other side yields.
inline constexpr std::chrono::seconds kGlareWindow{10};
bool keeps_own_offer(std::string_view self_id, std::string_view from, const PeerEntry& entry, SigState sig,
                     std::chrono::steady_clock::time_point now);

std::shared_ptr<PeerEntry> get_peer_connection(const RtcInner& rtc, const std::string& peer_id);
// A PLI to the peer whose video track is known; false for any other.
bool request_keyframe(RtcInner& rtc, const std::string& peer_id);

}  // namespace mirun::rtc::impl
