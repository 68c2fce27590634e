#pragma once
// The live canvas for the page: frames of a little-endian magic 0x4D524E01, u16 width, u16 height
// and R, G, B, A rows, pushed over a WebSocket on 127.0.0.1 to every connected page. Each page has
// its own sending thread and a queue of two frames; a page that falls behind misses frames, and
// the compositor never waits for any page.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace mirun::app {

inline constexpr uint32_t kPreviewMagic = 0x4D524E01;
inline constexpr uint32_t kPreviewCpuWidth = 640;
inline constexpr uint32_t kPreviewCpuHeight = 360;

using PreviewFrameBuffer = std::shared_ptr<const std::vector<uint8_t>>;

// One page's bounded queue: the compositor offers, the page's thread takes.
class PreviewQueue {
public:
    static constexpr size_t kCapacity = 2;
    enum class Offer { accepted, full, gone };
    Offer offer(PreviewFrameBuffer frame);
    // Blocks; nothing once the hub let go of the queue.
    std::optional<PreviewFrameBuffer> take();
    struct Taken {
        PreviewFrameBuffer frame;  // null when nothing came within the wait
        bool sender_gone = false;
    };
    // Waits at most `wait`, so the page's thread can look at its socket between frames.
    Taken take_for(std::chrono::milliseconds wait);
    void close_receiver();  // the page's thread stopped
    void close_sender();    // the hub dropped it

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<PreviewFrameBuffer> frames_;
    bool receiver_gone_ = false;
    bool sender_gone_ = false;
};

class PreviewHub {
public:
    // `page_token`: what a page's path starts with ("/<token>/"); the pages learn it from the
    // program's state, a process that only finds the port never does.
    explicit PreviewHub(std::string page_token = {}) : page_token_(std::move(page_token)) {}
    ~PreviewHub();
    size_t client_count();
    void add(std::shared_ptr<PreviewQueue> queue);
    // Offers the frame to every queue without waiting; queues whose page went away leave the list.
    void publish(PreviewFrameBuffer frame);

    // The pages' own origins; a handshake that names any other Origin is refused.
    void set_allowed_origins(std::vector<std::string> origins);
    bool origin_allowed(std::string_view origin);
    const std::string& page_token() const { return page_token_; }

private:
    const std::string page_token_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<PreviewQueue>> queues_;
    std::vector<std::string> origins_;
};

size_t preview_client_count(PreviewHub& hub);
void publish_preview_frame(PreviewHub& hub, std::vector<uint8_t> frame);

// The CPU reduction: box-averaged (alpha-weighted) to 640 x 360 from a BGRA canvas of the given
// size, over a dark checkerboard when `checker` is set.
std::vector<uint8_t> pack_preview_frame(std::span<const uint8_t> canvas_bgra, uint32_t width, uint32_t height,
                                        bool checker);
// A full-size frame from a BGRA picture (swizzled, checkerboard when asked): the GPU path's packing.
std::vector<uint8_t> build_preview_frame(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, bool checker);

struct PreviewServerOptions {
    size_t max_clients = 8;
    int handshake_timeout_ms = 5000;  // for the whole opening handshake, however the bytes trickle in
    int send_timeout_ms = 3000;       // for one frame; a page that reads slower than this is dropped
};
// Listens on 127.0.0.1 with a system-chosen port and starts "preview-accept". A page connects to
// ws://127.0.0.1:<port>/<the hub's page token>/.
std::expected<std::pair<uint16_t, std::shared_ptr<PreviewHub>>, std::string> start_preview_server(
    PreviewServerOptions options = {});

}  // namespace mirun::app
