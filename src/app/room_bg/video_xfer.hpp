#pragma once
// Background videos between peers: the process-wide transfer record, the requests to owners, the
// paced sender over the "mirun-file" channel and the receiver that verifies and caches the file.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rtc/messages.hpp"
#include "rtc/rtc.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::room_bg {

using SteadyTime = std::chrono::steady_clock::time_point;

struct VideoRequest {
    std::string owner;
    SteadyTime last_sent;
    uint32_t tries = 0;
};

struct IncomingVideo {
    std::string hash;
    std::vector<uint8_t> data;
    uint64_t size = 0;
    SteadyTime last_chunk;
    SteadyTime opened;  // at the begin; a transfer may take only so long in all
};

// The room for a whole file is reserved at the begin, so a sender that trickles a byte now and
// then must not hold it for ever: nine times the paced send of the largest offerable file (~20 s).
inline constexpr std::chrono::seconds kMaxReceiveTime{180};

struct OutgoingVideo {
    std::string hash;
    std::shared_ptr<std::atomic<bool>> cancel;
};

struct VideoSession {
    rtc::Rtc rtc;
    boost::asio::any_io_executor runtime;
    boost::asio::any_io_executor blocking;  // the run time's pool for blocking work (file reads)
};

struct VideoXferState {
    std::optional<VideoSession> session;
    std::map<std::string, VideoRequest> requests;
    std::map<std::string, IncomingVideo> incoming;
    std::map<std::string, OutgoingVideo> outgoing;
    std::set<std::string> rejected;
};

// The one record; a leaf lock: nothing else is locked while it is held.
struct VideoXferGuard {
    std::unique_lock<std::mutex> lock;
    VideoXferState& state;
    VideoXferState* operator->() { return &state; }
};
VideoXferGuard lock_video_xfer_state();

// The clock of the retry and expiry rules; tests scale it with MIRUN_SESSION_CLOCK_SCALE.
SteadyTime video_clock_now();

void attach_roombg_video_session(rtc::Rtc rtc, boost::asio::any_io_executor runtime,
                                 boost::asio::any_io_executor blocking);
// At session end: the transport handle must not outlive its session.
void detach_roombg_video_session();
void reset_video_transfers(SharedState& state);
void forget_peer_videos(const std::string& peer);
void cancel_stale_video_sends(const std::optional<std::string>& offered_hash);

struct RxStatus {
    std::string from, hash;
    uint64_t total = 0, current = 0;
};
RxStatus room_bg_video_status();

// Requests.
void on_offered_video(SharedState& state, const std::string& peer);
void request_room_bg_video(SharedState& state, const std::string& owner);
void on_roombgv_req(std::shared_ptr<SharedState> state, const std::string& from, const std::string& hash);

// File transfer.
inline constexpr size_t kChunkBytes = 16384;
// Reads the file on `blocking`, so a large file never holds up the session's other tasks.
boost::asio::awaitable<void> send_roombg_video(std::shared_ptr<SharedState> state, rtc::Rtc rtc,
                                               boost::asio::any_io_executor blocking, std::string to,
                                               std::string hash, std::string path,
                                               std::shared_ptr<std::atomic<bool>> cancel);
void on_file_channel_message(std::shared_ptr<SharedState> state, rtc::FileEvent event);
void finish_video_transfer(IncomingVideo video, const std::string& from, std::shared_ptr<SharedState> state);

}  // namespace mirun::app::room_bg
