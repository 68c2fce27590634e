/*
 * Joins one rtc transport to the media code: encoded units leave through a SendTarget, and
 * received ones go to receive_task. Both coroutines take the executor of the coroutine that awaits
 * them, so the caller's choice decides where the forwarders and the keyframe task run.
 */
#include "app/net/media/room_media.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/net/media/receive.hpp"
#include "app/net/session/runtime.hpp"

namespace mirun::app::net {

SendTarget rtc_send_target(rtc::Rtc rtc, boost::asio::any_io_executor executor) {
    // The closure owns its rtc handle, so the target stays usable after the call that made it has
    // returned.
    return SendTarget{std::move(executor), [rtc = std::move(rtc)](const encode::AccessUnit& au,
                                                                  std::chrono::nanoseconds duration) {
                          rtc.write_sample(au.shared(), duration);
                      }};
}

boost::asio::awaitable<LocalSendResult> start_room_send(rtc::Rtc rtc, std::shared_ptr<SharedState> state, uint32_t fps,
                                                        KeyframeReceiver keyframes) {
    auto ex = co_await boost::asio::this_coro::executor;
    co_return co_await start_local_send(rtc_send_target(std::move(rtc), ex), std::move(state), fps,
                                        std::move(keyframes));
}

boost::asio::awaitable<void> run_room_receive(rtc::Rtc rtc, std::shared_ptr<SharedState> state,
                                              base::Channel<rtc::RemoteAccessUnit>::Receiver remote_video,
                                              base::Channel<std::string>::Receiver peer_left) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [kf_tx, kf_rx] = base::make_channel<std::string>();
    // Ends once the receive task below drops its sender.
    spawn_detached(ex, rtc.keyframe_request_task(std::move(kf_rx)), "keyframe_request_task");
    co_await receive_task(std::move(state), std::move(remote_video), std::move(peer_left), std::move(kf_tx));
}

}  // namespace mirun::app::net
