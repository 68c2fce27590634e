#pragma once
// The long-lived tasks between the transport and the rest of the program, started once at the
// first join, and the forced close of one peer.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "app/net/cells/peer_message.hpp"
#include "app/net/session/net_command.hpp"
#include "base/channel.hpp"
#include "base/locked.hpp"
#include "rtc/rtc.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

// Tells the receive task that a peer is gone (its decoding and "peer:" layer go).
using PeerLeftFn = std::function<void(const std::string& peer)>;

// The encoder's IDR-request channel of the running session; empty between sessions.
using IdrSender = base::Channel<std::monostate>::Sender;
using IdrSlot = std::shared_ptr<base::Locked<std::optional<IdrSender>>>;

// Offers, answers and candidates to the service; ICE restarts on the transport.
boost::asio::awaitable<void> forward_signal_out(rtc::Receiver<rtc::SignalOut> rx, std::shared_ptr<SharedState> state,
                                                rtc::Rtc rtc);
// Connection changes into the timeline and the ICE statistics; a removed peer is cleared everywhere,
// `forget_session_peer` clearing what the running session keeps of it.
boost::asio::awaitable<void> handle_rtc_status_loop(rtc::Receiver<rtc::RtcStatus> rx,
                                                    std::shared_ptr<SharedState> state, PeerLeftFn peer_left,
                                                    rtc::Rtc rtc, PeerLeftFn forget_session_peer = {});
// Every forced keyframe costs a full picture on every connection: requests from any peers within
// the interval share one, so a flood of them costs at most four keyframes a second, while a
// single request is answered by the next encoded frame.
inline constexpr std::chrono::milliseconds kKeyframeRequestInterval{250};
// Peers' keyframe requests to the running encoder, coalesced to one per interval (session clock).
boost::asio::awaitable<void> forward_keyframe_requests(rtc::Receiver<std::string> rx, IdrSlot slot);
// A new connection's first keyframe, asked of the running encoder at once: the connection sends
// nothing before it, and it is asked once per connection, so the interval above is not waited.
boost::asio::awaitable<void> forward_first_keyframes(rtc::Receiver<std::string> rx, IdrSlot slot);
// What the slowest peer's path carries, for the encoder to stay under (0: nothing limits it).
boost::asio::awaitable<void> forward_path_bitrate(rtc::Receiver<uint64_t> rx, std::shared_ptr<SharedState> state);
// Over the peer's signal data channel when open, else through the service with "to".
boost::asio::awaitable<void> forward_peer_messages(base::Channel<PeerMessage>::Receiver rx,
                                                   std::shared_ptr<SharedState> state, rtc::Rtc rtc);
boost::asio::awaitable<void> forward_app_messages(rtc::Receiver<rtc::AppMessage> rx,
                                                  std::shared_ptr<SharedState> state);
boost::asio::awaitable<void> forward_file_events(rtc::Receiver<rtc::FileEvent> rx, std::shared_ptr<SharedState> state);

// Where layout messages go, from a peer's data channel or relayed by the service; installed by the
// layout side (tests install their own). Unset: the message is dropped.
using AppMessageHandler = std::function<void(SharedState&, const std::string& peer, const nlohmann::json& value)>;
void set_app_message_handler(AppMessageHandler handler);
void handle_app_message(SharedState& state, const std::string& peer, const nlohmann::json& value);

// Closes the peer's connection whatever its state and drops everything kept about it; the host
// id and the member counts are left alone.
boost::asio::awaitable<void> close_peer_forced(rtc::Rtc rtc, SharedState& state, const PeerLeftFn& peer_left,
                                               const std::string& peer_id);

// What every peer-removal path clears besides the transport: alpha pack, badges, layout rectangle.
void forget_peer_records(SharedState& state, const std::string& peer_id);

}  // namespace mirun::app::net
