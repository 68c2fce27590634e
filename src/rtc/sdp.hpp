#pragma once
// SDP text helpers used by negotiation and its logs. Pure string work, no WebRTC stack.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace mirun::rtc {

struct CandidateInit {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    bool operator==(const CandidateInit&) const = default;
};

// CRLF line ends, blank lines dropped, "b=AS:4000" after the first c= of each video section.
std::string munge_sdp(std::string_view sdp);
// What a remote description may hold before the stack sees it. Our own offer has three media
// sections in about 60 lines and 2 KB; a browser's with audio, every video codec it knows and data
// stays under 10 KB and 200 lines. Thousands of sections or ssrc lines cost the stack minutes and
// hundreds of megabytes, and no peer of a room of eight needs them; within these it answers at once.
inline constexpr size_t kMaxDescriptionBytes = 256 * 1024;
inline constexpr size_t kMaxMediaSections = 32;
inline constexpr size_t kMaxDescriptionLines = 4096;
// Why the description is past those bounds (for the log line that refuses it); nothing when within.
std::optional<std::string> description_over_bounds(std::string_view sdp);

// m= lines and bare direction attributes, in order (for logs).
std::vector<std::string> media_lines(std::string_view sdp);
// The first a=ice-ufrag: value, trimmed.
std::optional<std::string_view> ice_ufrag(std::string_view sdp);
CandidateInit ice_candidate_from_json(const nlohmann::json& value);
nlohmann::json candidate_to_json(const std::string& candidate, std::optional<std::string> mid,
                                 std::optional<uint16_t> mline_index);

// The stack's add-candidate call wants an m-line index: the given index, else the section whose
// a=mid matches, else nothing.
std::optional<unsigned> mline_index_for(const CandidateInit& c, std::string_view remote_sdp);

enum class CandidateType { host, srflx, prflx, relay };
CandidateType candidate_type(std::string_view candidate);

// Brings the stack's H.264 payload types to the declared codec: the exact fmtp line and the
// feedback list in declared order. Applied to the local description before it is set, so what we
// apply and what we send agree.
std::string declare_video_codec(std::string_view sdp);

// The payload type under which the first video section offers constrained-baseline H.264 in
// packetization mode 1, the codec we send; the earliest in the section's order of preference.
std::optional<int> offered_h264_payload_type(std::string_view sdp);

inline constexpr std::string_view kH264Fmtp =
    "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
inline constexpr std::string_view kOpusFmtp = "minptime=10;useinbandfec=1";
inline constexpr int kH264PayloadType = 102;
inline constexpr int kOpusPayloadType = 111;

struct RtcpFeedback {
    std::string_view type;
    std::string_view parameter;
};
// goog-remb, ccm fir, nack, nack pli.
std::vector<RtcpFeedback> h264_rtcp_feedback();

}  // namespace mirun::rtc
