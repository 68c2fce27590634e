#pragma once
// The send side's encode pipeline: raw frames from a publisher go through a one-frame mailbox to
// an encoder thread (FFmpeg in process, or an external ffmpeg child), and the access units reach
// the shared video track through a forwarder task on the network run time.
#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/channel.hpp"
#include "encode/codec.hpp"
#include "encode/frame_crop.hpp"

namespace mirun::app {
struct SharedState;
}

namespace mirun::app::net {

inline constexpr const char* kEncodeTarget = "mirun_app::net::encode";

using Unit = std::monostate;
// A unit per remote keyframe request; the session keeps the sender.
using KeyframeSender = base::Channel<Unit>::Sender;
using KeyframeReceiver = base::Channel<Unit>::Receiver;

using SteadyTime = std::chrono::steady_clock::time_point;

// Where samples go: the network run time (forwarders run there) and the transport's write.
using SampleWriter = std::function<void(const encode::AccessUnit&, std::chrono::nanoseconds duration)>;
struct SendTarget {
    boost::asio::any_io_executor executor;
    SampleWriter write;
};

struct RawFrame {
    std::vector<uint8_t> bytes;
    SteadyTime at;  // the publisher's tick
    // In place of `bytes`, a picture others hold too (the send composite handed over in memory):
    // read, never recycled.
    std::shared_ptr<const std::vector<uint8_t>> shared;
    // A canvas of straight alpha that the encoder packs (half the height of the packed frame).
    bool packing = false;
    // Where `shared` differs from the picture put before it, when the compositor keeps count.
    base::PictureChange change;
    std::span<const uint8_t> view() const { return shared ? std::span<const uint8_t>(*shared) : bytes; }
};

// A mailbox of one raw frame: a slow encoder sees only the newest picture, never a backlog.
struct FrameMailbox {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<RawFrame> slot;
    bool sender_alive = true;
    bool receiver_alive = true;
    uint64_t replaced = 0;  // frames overwritten before the encoder took them
    // The bytes of a frame the encoder is done with, for the publisher's next copy: a fresh block
    // of megabytes costs its page faults and zeroing at every frame.
    std::vector<uint8_t> spare;
};

// The publisher's end; dropping it ends the pipeline behind it.
class EncodePipeline {
public:
    explicit EncodePipeline(std::shared_ptr<FrameMailbox> box) : box_(std::move(box)) {}
    EncodePipeline(EncodePipeline&&) noexcept = default;
    EncodePipeline& operator=(EncodePipeline&& o) noexcept;
    ~EncodePipeline();
    // False once the encoder side has ended.
    bool push(RawFrame frame);
    // Storage of an earlier frame to fill with the next one; empty when there is none.
    std::vector<uint8_t> take_spare();

private:
    void close();
    std::shared_ptr<FrameMailbox> box_;
};

class FrameReceiver {
public:
    explicit FrameReceiver(std::shared_ptr<FrameMailbox> box) : box_(std::move(box)) {}
    FrameReceiver(FrameReceiver&&) noexcept = default;
    ~FrameReceiver();
    // Blocks for the next frame; nothing once the publisher is gone and the slot is empty.
    std::optional<RawFrame> recv();
    // Hands a used frame's bytes back to the publisher.
    void recycle(std::vector<uint8_t> bytes);

private:
    std::shared_ptr<FrameMailbox> box_;
};

std::pair<EncodePipeline, FrameReceiver> make_frame_mailbox();

// The duration a sample covers: the time since the previous frame's tick, so stream time follows
// the real (possibly capped) rate; 1/fps for the first frame and for clock steps out of range.
std::chrono::nanoseconds sample_duration(std::optional<SteadyTime> previous, SteadyTime now, uint32_t fps);

// Sizes and rate of an encoder rebuilt for a crop and a peer count, from the bitrate of the run.
struct RebuildPlan {
    uint32_t in_w = 0, in_h = 0, out_w = 0, out_h = 0;
    int64_t bitrate = 0;
};
RebuildPlan plan_rebuild(uint32_t src_w, uint32_t src_h, uint32_t enc_w, uint32_t enc_h,
                         const std::optional<encode::PixelCrop>& crop, uint64_t peers,
                         uint64_t base_bitrate);

// What the encoder runs at under a path's rate: never above the ceiling (the rule for the run and
// the peer count), and where that rate is too little for every frame of the picture, fewer
// frames, each given the share of those left out, so the picture keeps its detail.
struct SendPace {
    uint64_t bitrate = 0;          // what goes out per second
    double fps = 0;                // frames encoded per second
    uint64_t encoder_bitrate = 0;  // what the encoder is told: it counts every frame of `max_fps`
};
// Bits a pixel needs per frame before frames are thinned.
inline constexpr double kMinBitsPerPixel = 0.02;
inline constexpr double kMinSendFps = 5.0;
SendPace send_pace(uint64_t ceiling, uint64_t path_bps, uint32_t width, uint32_t height, uint32_t max_fps);

// Which arriving frames are encoded when the pace wants fewer than arrive: each frame earns the
// time since the one before in frames of the pace, and a whole frame earned lets one through. So
// a pace just under the arrival rate keeps its own rate rather than every other frame.
class FrameThinner {
public:
    // A forced frame (a keyframe asked for) goes out whatever it earned, and spends it.
    bool admit(SteadyTime at, double fps, double max_fps, bool forced = false);

private:
    std::optional<SteadyTime> last_;
    double earned_ = 0;
};

// A failed rebuild is remembered with its crop so the same combination is not retried every frame.
struct RebuildMemo {
    std::optional<encode::PixelCrop> current_crop;
    uint64_t last_peer_count = ~0ull;
    std::optional<std::optional<encode::PixelCrop>> failed_rebuild;
};
bool should_rebuild(const RebuildMemo& memo, const std::optional<encode::PixelCrop>& want, uint64_t peers);

// The bitrate, in bits/s, that encoders of this run start from.
uint64_t encoder_bitrate(SharedState& state);

// "h264 WxH Nkbps HW|SW (name)" with " +alpha" on alpha pipelines.
std::string encode_status_text(uint32_t w, uint32_t h, uint64_t bitrate, bool hw, std::string_view name, bool alpha);

// The compose-lock crop and own trim of the source for a w x h frame, read under its lock; while
// the send composite is published, only the part that holds the own material.
std::optional<encode::PixelCrop> wanted_source_crop(SharedState& state, uint32_t w, uint32_t h);
// For an alpha-packed send composite of w x h (h twice the picture): the part that holds the own
// material, as a crop of the colour half; the alpha half is cut alike (crop_packed_frame).
std::optional<encode::PixelCrop> wanted_packed_crop(SharedState& state, uint32_t w, uint32_t h);
encode::FrameBytes crop_packed_frame(std::span<const uint8_t> frame, uint32_t w, uint32_t h,
                                     const encode::PixelCrop& crop);

std::optional<EncodePipeline> start_encode_pipeline(const SendTarget& target, std::shared_ptr<SharedState> state,
                                                    uint32_t src_w, uint32_t src_h, std::string pixel_format,
                                                    uint32_t enc_w, uint32_t enc_h, uint32_t fps,
                                                    KeyframeReceiver keyframes);

// --- external ffmpeg ---

// Arguments after the program name.
std::vector<std::string> ffmpeg_encoder_args(std::string_view pixel_format, uint32_t src_w, uint32_t src_h,
                                             uint32_t enc_w, uint32_t enc_h, uint32_t fps, bool hw);
std::vector<std::string> ffmpeg_decoder_args(bool hwaccel);
// Whether the external encoder runs its hardware set: hardware allowed (MIRUN_ENCODER not "sw")
// and a platform whose ffmpeg builds carry that set's encoder. Elsewhere the software set runs.
bool external_hw_encoder();
// What the external decoder passes to "-hwaccel" when hardware decoding is on, and how the log
// names that decoder.
std::string_view external_hwaccel();
std::string_view external_hwaccel_label();
// The ffmpeg program as an absolute path: /usr/bin/ffmpeg, else the first hit on PATH; looked up
// once per process.
const std::optional<std::string>& ffmpeg_program();
// Looks `name` up in a PATH-style list of folders; absolute names are taken as they are.
std::optional<std::string> find_program(std::string_view name, std::string_view path_list);

// A child with piped standard input and output, started without a shell. wait() reaps it; the
// destructor closes what is still open and reaps it too.
class ChildProcess {
public:
    static std::expected<std::shared_ptr<ChildProcess>, std::string> spawn(const std::string& program,
                                                                           const std::vector<std::string>& args);
    ~ChildProcess();
    bool write_all(const uint8_t* data, size_t len);
    // Bytes read, 0 at end of stream, -1 on error.
    long read_some(uint8_t* data, size_t len);
    bool read_exact(uint8_t* data, size_t len);
    void close_stdin();
    void close_stdout();
    int wait();
    int pid() const { return pid_; }

private:
    ChildProcess() = default;
    int pid_ = -1;
    std::atomic<int> in_fd_{-1};
    std::atomic<int> out_fd_{-1};
    std::mutex wait_mutex_;
    bool reaped_ = false;
    int status_ = 0;
};

std::optional<EncodePipeline> start_ffmpeg_encode_pipeline(const SendTarget& target, uint32_t src_w, uint32_t src_h,
                                                           std::string pixel_format, uint32_t enc_w, uint32_t enc_h,
                                                           uint32_t fps);

// Logs "publish 進行中..." every 5 x fps samples.
void spawn_forwarder(const SendTarget& target, base::Channel<std::pair<encode::AccessUnit, std::chrono::nanoseconds>>::Receiver rx,
                     uint32_t fps, std::string progress_text);

}  // namespace mirun::app::net
