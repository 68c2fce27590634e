#pragma once
// Connection and signalling state names as they appear in status texts. Every reader (session
// log, ICE statistics counting "Connected" legs) compares against these constants.
#include <string_view>

namespace mirun::rtc::status_text {

inline constexpr std::string_view kNew = "New";
inline constexpr std::string_view kConnecting = "Connecting";
inline constexpr std::string_view kConnected = "Connected";
inline constexpr std::string_view kDisconnected = "Disconnected";
inline constexpr std::string_view kFailed = "Failed";
inline constexpr std::string_view kClosed = "Closed";
inline constexpr std::string_view kUnspecified = "Unspecified";

inline constexpr std::string_view kStable = "Stable";
inline constexpr std::string_view kHaveLocalOffer = "HaveLocalOffer";
inline constexpr std::string_view kHaveRemoteOffer = "HaveRemoteOffer";
inline constexpr std::string_view kHaveLocalPranswer = "HaveLocalPranswer";
inline constexpr std::string_view kHaveRemotePranswer = "HaveRemotePranswer";
inline constexpr std::string_view kSignalingClosed = "Closed";

}  // namespace mirun::rtc::status_text
