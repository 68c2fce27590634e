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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/channel.hpp"
#include "rtc/messages.hpp"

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

struct RtcReceivers {
    // A peer id per keyframe of our video that a peer asked for.
    Receiver<std::string> keyframe_requests;
    // A peer id per new connection whose video waits for its first keyframe: asked once per
    // connection by ourselves, unlike a peer that may ask again and again.
    Receiver<std::string> first_keyframes;
    Receiver<RemoteAccessUnit> remote_video;
    Receiver<RemoteAudioPacket> remote_audio;
    // The bits per second that the slowest connected peer's path carries, sent when it changes;
    // 0 when no peer limits our video.
    Receiver<uint64_t> path_bitrate;
};

namespace impl {
struct RtcInner;
struct Access;
}  // namespace impl

// A shared handle: copies are cheap and every copy reaches the same peers. Default-constructed
// it is empty until build_rtc_api fills it.
class Rtc {
public:
    Rtc() = default;
    explicit operator bool() const { return inner_ != nullptr; }

    // Every peer with a record, whatever its connection state.
    std::vector<std::string> peer_ids() const;
    bool has_peer(const std::string& peer_id) const;
    // The relays for the connections made from now on: a session learns them once it is a member.
    void set_ice_servers(std::vector<IceServerEntry> servers) const;

    // Negotiation. connect_to offers to the peer; the three handlers take what the peer sent,
    // from the service or from its signal data channel. Each peer's offers, answers and candidates
    // take their turn one at a time in the order the calls began, apart from every other peer's;
    // an offer still waiting gives way to a newer one, and past a few at once one waits about a
    // second. A description or candidate past its bounds is refused with a log line.
    Task<std::expected<void, RtcError>> connect_to(std::string peer_id) const;
    Task<std::expected<void, RtcError>> handle_remote_offer(std::string from, std::string sdp) const;
    Task<std::expected<void, RtcError>> handle_remote_answer(std::string from, std::string sdp) const;
    Task<std::expected<void, RtcError>> handle_remote_candidate(std::string from, nlohmann::json candidate) const;
    // The same for a caller that does not wait: queued before they return, a failure logged.
    void queue_remote_offer(const std::string& from, std::string sdp) const;
    void queue_remote_answer(const std::string& from, std::string sdp) const;
    void queue_remote_candidate(const std::string& from, const nlohmann::json& candidate) const;

    // Repair, for each SignalOut::IceRestart: the restart offer, and on its failure a rebuild.
    Task<std::expected<void, RtcError>> make_ice_restart_offer(std::string peer_id) const;
    void schedule_reconnect(const std::string& peer_id) const;

    // Peer-left hold: false while the peer stays held because its channel still works.
    Task<bool> on_peer_left(std::string peer_id) const;
    void release_peer_left_hold(const std::string& peer_id) const;
    // Closes the peer's connection whatever its state and forgets it.
    Task<> close_peer(std::string peer_id) const;
    // Closes every connection; the handle is unusable for new peers afterwards.
    Task<> close_all() const;

    // The peer's signal channel (in the envelope) and file channel; false when not open.
    bool send_signal_json(const std::string& peer_id, const nlohmann::json& payload) const;
    bool send_file_text(const std::string& peer_id, const std::string& text) const;
    bool send_file_chunk(const std::string& peer_id, std::span<const uint8_t> data) const;
    bool file_channel_open(const std::string& peer_id) const;
    // Bytes queued on the file channel and not yet sent; 0 without a channel.
    uint64_t file_buffered_amount(const std::string& peer_id) const;

    // One access unit to every peer; safe from any thread.
    void write_sample(const Bytes& access_unit, std::chrono::nanoseconds duration) const;
    // The session's task: a PLI for each peer id from the decoder side's queue.
    Task<> keyframe_request_task(Receiver<std::string> recv_keyframe_queue) const;

private:
    friend struct impl::Access;
    explicit Rtc(std::shared_ptr<impl::RtcInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<impl::RtcInner> inner_;
};

// Loads the stack's plug-ins and makes the DTLS certificate that every connection of the process
// shares, so the first join costs what a later one does. Blocks for a while: call it off the
// threads that answer the pages or run the network; safe beside everything else.
void prepare_rtc_stack();

std::expected<std::pair<Rtc, RtcReceivers>, RtcError> build_rtc_api(RtcConfig config, Sender<SignalOut> signal_tx,
                                                                    boost::asio::any_io_executor executor);

}  // namespace mirun::rtc
