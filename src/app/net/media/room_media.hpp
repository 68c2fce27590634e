#pragma once
// The room session's way into publishing and receiving: the transport's shared video track as a
// publisher's destination, the choice of what to publish, and the receive task fed straight from
// the transport.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "app/net/media/encode.hpp"
#include "app/net/media/local_send.hpp"
#include "rtc/rtc.hpp"

namespace mirun::app::net {

// Samples go to every peer through write_sample; forwarders run on `executor` (the network run time).
SendTarget rtc_send_target(rtc::Rtc rtc, boost::asio::any_io_executor executor);

// At a join (after the lobby-idle wait) and at every restart of the send pipeline: chooses the
// source and starts its publisher on the transport. `keyframes` is the receiving end of the IDR
// channel whose sender the session keeps in its slot; `fps` is publish_fps as read now. Runs on
// the network run time; the deferred composite send, when there is one, uses it too.
boost::asio::awaitable<LocalSendResult> start_room_send(rtc::Rtc rtc, std::shared_ptr<SharedState> state, uint32_t fps,
                                                        KeyframeReceiver keyframes);

// At a join: every peer's access units (RtcReceivers::remote_video) become "peer:" layers; the
// decoders' keyframe requests become picture-loss indications to the peers. Ends when either
// channel closes, so leaving the room only has to drop the senders.
boost::asio::awaitable<void> run_room_receive(rtc::Rtc rtc, std::shared_ptr<SharedState> state,
                                              base::Channel<rtc::RemoteAccessUnit>::Receiver remote_video,
                                              base::Channel<std::string>::Receiver peer_left);

}  // namespace mirun::app::net
