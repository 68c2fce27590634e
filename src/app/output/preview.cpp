/*
 * Turns canvas pixels into preview frames and hands them to the connected clients. A frame is an
 * 8-byte header followed by RGBA pixels, either scaled down by pack_preview_frame or copied one to
 * one by build_preview_frame. PreviewHub shares one immutable buffer among all its queues, and
 * each client takes from its own bounded PreviewQueue, so a slow client loses frames without
 * delaying the others. Either end can close a queue: the hub drops it at the next publish after
 * the receiver has gone, and a taker learns that the sender has gone once the queue is empty.
 */
#include "app/output/preview.hpp"

#include <algorithm>

namespace mirun::app {
namespace {

// The magic in four bytes, then width and height in two each, all low byte first.
void put_header(std::vector<uint8_t>& out, uint32_t w, uint32_t h) {
    out.resize(8);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(kPreviewMagic >> (8 * i));
    out[4] = static_cast<uint8_t>(w), out[5] = static_cast<uint8_t>(w >> 8);
    out[6] = static_cast<uint8_t>(h), out[7] = static_cast<uint8_t>(h >> 8);
}

// Squares of 8 pixels: (0,0) and (8,8) give 14, (8,0) gives 22.
inline uint32_t backdrop_rg(uint32_t x, uint32_t y) { return (((x >> 3) ^ (y >> 3)) & 1) ? 22 : 14; }

// Blends straight colour over the backdrop, whose blue is 4 higher, and stores it opaque. White at
// alpha 128 over 14 gives (32640 + 1778) / 255 = 134.
inline void put_checkered(uint8_t* o, uint32_t x, uint32_t y, uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
    uint32_t rg = backdrop_rg(x, y), bb = rg + 4;
    o[0] = static_cast<uint8_t>((r * a + rg * (255 - a)) / 255);
    o[1] = static_cast<uint8_t>((g * a + rg * (255 - a)) / 255);
    o[2] = static_cast<uint8_t>((b * a + bb * (255 - a)) / 255);
    o[3] = 255;
}

}  // namespace

// Never waits for room: when full, the new frame is refused and the older ones stay. A closed
// receiver is tested first, so it is reported as gone and not as full.
PreviewQueue::Offer PreviewQueue::offer(PreviewFrameBuffer frame) {
    std::lock_guard l(mutex_);
    if (receiver_gone_) return Offer::gone;
    if (frames_.size() >= kCapacity) return Offer::full;
    frames_.push_back(std::move(frame));
    ready_.notify_one();
    return Offer::accepted;
}

// An hour that passes without a frame just starts another wait; only a frame or a closed sender
// ends it.
std::optional<PreviewFrameBuffer> PreviewQueue::take() {
    for (;;) {
        auto taken = take_for(std::chrono::hours(1));
        if (taken.frame) return std::move(taken.frame);
        if (taken.sender_gone) return std::nullopt;
    }
}

PreviewQueue::Taken PreviewQueue::take_for(std::chrono::milliseconds wait) {
    std::unique_lock l(mutex_);
    ready_.wait_for(l, wait, [&] { return !frames_.empty() || sender_gone_; });
    // Frames still queued when the sender closes are delivered first; `sender_gone` is reported
    // only by a call that finds the queue empty.
    if (frames_.empty()) return {nullptr, sender_gone_};
    Taken t{std::move(frames_.front()), false};
    frames_.pop_front();
    return t;
}

void PreviewQueue::close_receiver() {
    std::lock_guard l(mutex_);
    receiver_gone_ = true;
    frames_.clear();
}

void PreviewQueue::close_sender() {
    std::lock_guard l(mutex_);
    sender_gone_ = true;
    ready_.notify_all();
}

// Clients share ownership of their queues and may outlive the hub; closing wakes those still
// waiting.
PreviewHub::~PreviewHub() {
    for (auto& q : queues_) q->close_sender();
}

size_t PreviewHub::client_count() {
    std::lock_guard l(mutex_);
    return queues_.size();
}

void PreviewHub::add(std::shared_ptr<PreviewQueue> queue) {
    std::lock_guard l(mutex_);
    queues_.push_back(std::move(queue));
}

// A full queue misses this frame but stays. A queue whose receiver has closed is removed here, so
// client_count includes it until the next publish.
void PreviewHub::publish(PreviewFrameBuffer frame) {
    std::lock_guard l(mutex_);
    std::erase_if(queues_, [&](const std::shared_ptr<PreviewQueue>& q) {
        if (q->offer(frame) != PreviewQueue::Offer::gone) return false;
        q->close_sender();
        return true;
    });
}

void PreviewHub::set_allowed_origins(std::vector<std::string> origins) {
    std::lock_guard l(mutex_);
    origins_ = std::move(origins);
}

bool PreviewHub::origin_allowed(std::string_view origin) {
    std::lock_guard l(mutex_);
    return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

size_t preview_client_count(PreviewHub& hub) { return hub.client_count(); }

void publish_preview_frame(PreviewHub& hub, std::vector<uint8_t> frame) {
    hub.publish(std::make_shared<const std::vector<uint8_t>>(std::move(frame)));
}

// Each output pixel averages a block of bx by by canvas pixels, read as B, G, R, A and written as
// R, G, B, A.
std::vector<uint8_t> pack_preview_frame(std::span<const uint8_t> canvas, uint32_t width, uint32_t height, bool checker) {
    const uint32_t OW = kPreviewCpuWidth, OH = kPreviewCpuHeight;
    // At least 1, so a canvas smaller than the preview still has a pixel to read and the division
    // by bx * by holds.
    uint32_t bx = std::max<uint32_t>(width / OW, 1), by = std::max<uint32_t>(height / OH, 1);
    std::vector<uint8_t> out;
    out.reserve(8 + size_t{OW} * OH * 4);
    put_header(out, OW, OH);
    out.resize(8 + size_t{OW} * OH * 4, 0);
    // A canvas too short for its size gives a frame of the normal length with all pixels clear.
    if (width == 0 || height == 0 || canvas.size() < size_t{width} * height * 4) return out;
    uint8_t* o = out.data() + 8;
    for (uint32_t j = 0; j < OH; ++j) {
        for (uint32_t i = 0; i < OW; ++i, o += 4) {
            uint32_t sa = 0, sr = 0, sg = 0, sb = 0;
            for (uint32_t y = 0; y < by; ++y) {
                // A canvas smaller than the preview repeats its last rows and columns.
                uint32_t cy = std::min(j * by + y, height - 1);
                const uint8_t* row = canvas.data() + size_t{cy} * width * 4;
                for (uint32_t x = 0; x < bx; ++x) {
                    const uint8_t* p = row + size_t{std::min(i * bx + x, width - 1)} * 4;
                    uint32_t a = p[3];
                    sa += a;
                    // Weighted by alpha, so clear pixels do not darken the colour: one opaque 255
                    // beside one clear pixel gives 65025 / 255 = 255, with alpha 255 / 2 = 127.
                    sb += p[0] * a;
                    sg += p[1] * a;
                    sr += p[2] * a;
                }
            }
            // No colour to divide out; without the checker the pixel keeps the zeros it was filled
            // with.
            if (sa == 0) {
                if (checker) put_checkered(o, i, j, 0, 0, 0, 0);
                continue;
            }
            uint32_t r = sr / sa, g = sg / sa, b = sb / sa, a = sa / (bx * by);
            if (checker) {
                put_checkered(o, i, j, r, g, b, a);
            } else {
                o[0] = static_cast<uint8_t>(r), o[1] = static_cast<uint8_t>(g), o[2] = static_cast<uint8_t>(b);
                o[3] = static_cast<uint8_t>(a);
            }
        }
    }
    return out;
}

std::vector<uint8_t> build_preview_frame(std::span<const uint8_t> bgra, uint32_t width, uint32_t height, bool checker) {
    std::vector<uint8_t> out;
    out.reserve(8 + size_t{width} * height * 4);
    put_header(out, width, height);
    out.resize(8 + size_t{width} * height * 4, 0);
    // Short input leaves the remaining pixels zero and extra input is ignored. A width of 0 makes
    // this 0, so the loop never divides by it.
    size_t n = std::min(bgra.size(), size_t{width} * height * 4);
    uint8_t* o = out.data() + 8;
    for (size_t i = 0; i + 3 < n; i += 4) {
        uint32_t px = static_cast<uint32_t>(i / 4);
        const uint8_t* p = bgra.data() + i;
        if (checker) put_checkered(o + i, px % width, px / width, p[2], p[1], p[0], p[3]);
        else o[i] = p[2], o[i + 1] = p[1], o[i + 2] = p[0], o[i + 3] = p[3];
    }
    return out;
}

}  // namespace mirun::app
