/*
 * Defines the values that travel from the transport to the room session: signalling to send,
 * status, application messages, file events and received media. The three groups are closed
 * variants, so a receiver branches with std::get_if or a visitor, and a new alternative has to be
 * handled at each of those places. Each record names its peer, as one channel can serve several
 * connections. Failures of transport calls are RtcError values.
 */
#pragma once
// What the transport reports to the room session, and its error type.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace mirun::rtc {

namespace signal_out {
struct Offer { std::string to, sdp; };
struct Answer { std::string to, sdp; };
// Carries the candidate as JSON, ready to be passed on without being taken apart.
struct IceCandidate { std::string to; nlohmann::json candidate; };
struct IceRestart { std::string peer; };
}  // namespace signal_out
using SignalOut = std::variant<signal_out::Offer, signal_out::Answer, signal_out::IceCandidate, signal_out::IceRestart>;

namespace rtc_status {
struct Info { std::string peer, text; };
struct IceRestart { std::string peer; uint32_t attempt; };
struct PeerRemoved { std::string peer; };
}  // namespace rtc_status
using RtcStatus = std::variant<rtc_status::Info, rtc_status::IceRestart, rtc_status::PeerRemoved>;

struct AppMessage {
    std::string peer;
    // Can be a JSON value of any type, so a receiver has to check before it reads fields.
    nlohmann::json value;
};

namespace file_event {
struct Begin { std::string peer, hash; uint64_t size; bool operator==(const Begin&) const = default; };
// Has no hash: it belongs to the file of the Begin reported before it for the same peer, so the
// order of events has to be kept.
struct Chunk { std::string peer; std::vector<uint8_t> data; bool operator==(const Chunk&) const = default; };
struct End { std::string peer, hash; bool operator==(const End&) const = default; };
struct Abort { std::string peer, hash; bool operator==(const Abort&) const = default; };
}  // namespace file_event
using FileEvent = std::variant<file_event::Begin, file_event::Chunk, file_event::End, file_event::Abort>;

using Bytes = std::shared_ptr<const std::vector<uint8_t>>;

struct RemoteAccessUnit {
    std::string peer;
    // Shared and immutable: copying the record copies a pointer, not the video data.
    Bytes data;
};

struct RemoteAudioPacket {
    std::string peer;
    std::vector<uint8_t> payload;
    uint32_t timestamp = 0;
};

struct RtcError {
    enum class Kind { Webrtc, UnknownPeer, SignalingNotStable };
    Kind kind;
    std::string detail;
    static RtcError webrtc(std::string d) { return {Kind::Webrtc, std::move(d)}; }
    static RtcError unknown_peer(std::string p) { return {Kind::UnknownPeer, std::move(p)}; }
    static RtcError signaling_not_stable(std::string s) { return {Kind::SignalingNotStable, std::move(s)}; }
    // Puts the kind before the detail: unknown_peer("a") reads "unknown peer: a".
    std::string text() const {
        switch (kind) {
            case Kind::Webrtc: return "webrtc: " + detail;
            case Kind::UnknownPeer: return "unknown peer: " + detail;
            case Kind::SignalingNotStable: return "signaling not stable: " + detail;
        }
        // Reached just for a kind outside the enumeration; it gives the function a value on that
        // path as well.
        return detail;
    }
};

}  // namespace mirun::rtc
