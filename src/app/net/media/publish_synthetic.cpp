/*
 * Publishes moving test pictures, drawn in software, through the encode pipeline. Spawning notes
 * the send generation, starts the pipeline and detaches a thread, which draws a frame, pushes it
 * and sleeps out the tick until the generation changes or a push is refused. The picture functions
 * depend only on frame number and size, and take over a used buffer to draw into.
 */
#include "app/net/media/publish_synthetic.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "app/net/media/publish.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"

namespace mirun::app::net {

namespace log = base::log;

namespace {

// Cuts the fraction off instead of rounding: 0.5 gives 127.
uint8_t to_byte(double f) { return static_cast<uint8_t>(std::clamp(f * 255.0, 0.0, 255.0)); }

// Position of a block bouncing over `travel` pixels, one pixel per frame.
uint32_t bounce(uint64_t i, uint32_t travel) {
    // With travel 3 the positions run 0, 1, 2, 3, 2, 1 and repeat. A travel of 0 is raised to 1 to
    // keep the modulo valid, so the block then steps between 0 and 1.
    const uint64_t v = std::max<uint32_t>(travel, 1);
    const uint64_t p = i % (2 * v);
    return static_cast<uint32_t>(p < v ? p : 2 * v - p);
}

// Draws a white square from the top row down, clipped to the frame. The right edge is summed in 64
// bits so it cannot wrap, and the alpha byte is left as it was.
void fill_block(std::vector<uint8_t>& f, uint32_t width, uint32_t height, uint32_t x, uint32_t size) {
    for (uint32_t row = 0; row < std::min(size, height); ++row)
        for (uint32_t col = x; col < std::min<uint64_t>(uint64_t(x) + size, width); ++col) {
            auto* px = &f[(size_t(row) * width + col) * 4];
            px[0] = px[1] = px[2] = 255;
        }
}

using FrameFn = std::vector<uint8_t> (*)(uint64_t, uint32_t, uint32_t, std::vector<uint8_t>);

void pattern_loop(EncodePipeline pipeline, std::shared_ptr<SharedState> state, uint64_t generation, uint32_t fps,
                  uint32_t w, uint32_t h, FrameFn draw) {
    for (uint64_t i = 0;; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (state->session.send_generation.load() != generation) {
            log::info(kPublishTarget, "退室により送信ループ終了");
            return;
        }
        const auto frame_len = tick_length(state->layout.host_fps_cap.load(), fps);
        // A spare buffer from the pipeline goes through draw and back in as the next frame. A
        // refused push ends the loop.
        if (!pipeline.push(RawFrame{draw(i, w, h, pipeline.take_spare()), start})) return;
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < frame_len) std::this_thread::sleep_for(frame_len - spent);
    }
}

void spawn_pattern(const char* thread_name, FrameFn draw, const SendTarget& target, std::shared_ptr<SharedState> state,
                   uint32_t w, uint32_t h, uint32_t fps, KeyframeReceiver keyframes) {
    // Taken now: a restart right after this call must still end the thread, however late it runs.
    const uint64_t generation = state->session.send_generation.load();
    auto pipeline = start_encode_pipeline(target, state, w, h, "rgba", w, h, fps, std::move(keyframes));
    if (!pipeline) return;
    auto box = std::make_shared<EncodePipeline>(std::move(*pipeline));
    auto th = base::spawn_thread(thread_name, [box, state, generation, fps, w, h, draw]() mutable {
        // Moves the pipeline out of the box into the loop's parameter, so it is destroyed when the
        // loop returns, whoever still holds the box.
        pattern_loop(std::move(*box), std::move(state), generation, fps, w, h, draw);
        box.reset();
    });
    if (!th) {
        log::error(kPublishTarget, "テストパターン送信スレッドを起動できません e={}", th.error());
        return;
    }
    th->detach();
}

}  // namespace

// Fills the frame with one colour that goes round the hue circle in 256 frames, then draws the
// bouncing white block. Frame 0 is red and frame 85 green.
std::vector<uint8_t> synthetic_pattern_frame(uint64_t i, uint32_t width, uint32_t height, std::vector<uint8_t> buffer) {
    const double s = (double(i % 256) / 255.0) * 6.0;
    // Frame 255 gives s = 6, which the modulo takes back to sector 0, so it is red like frame 0.
    const int k = static_cast<int>(std::fmod(std::floor(s), 6.0));
    const double f = s - std::floor(s);
    double r = 0, g = 0, b = 0;
    switch (k) {
        case 0: r = 1, g = f, b = 0; break;
        case 1: r = 1 - f, g = 1, b = 0; break;
        case 2: r = 0, g = 1, b = f; break;
        case 3: r = 0, g = 1 - f, b = 1; break;
        case 4: r = f, g = 0, b = 1; break;
        default: r = 1, g = 0, b = 1 - f; break;
    }
    const uint8_t px[4] = {to_byte(r), to_byte(g), to_byte(b), 255};
    std::vector<uint8_t> frame = std::move(buffer);
    // Old pixels may remain after the resize; the fill below overwrites all of them.
    frame.resize(size_t(width) * height * 4);
    for (size_t p = 0; p < frame.size(); p += 4) std::copy_n(px, 4, &frame[p]);
    // A quarter of the shorter side, but at least 2: a 64x64 frame gets a 16 pixel block with 48
    // pixels of travel.
    uint32_t u = std::min(width, height) / 4;
    if (u < 3) u = 2;
    const uint32_t travel = width > u ? width - u : 0;
    fill_block(frame, width, height, bounce(i, travel), u);
    return frame;
}

// Draws only the left half: opaque magenta with a white block bouncing inside it. At 64x64 that is
// columns 0 to 31, a block of 10 and a travel of 22.
std::vector<uint8_t> synthetic_alpha_pattern_frame(uint64_t i, uint32_t width, uint32_t height,
                                                   std::vector<uint8_t> buffer) {
    uint32_t t = std::min(width, height) / 6;
    if (t < 3) t = 2;
    const uint32_t hw = width / 2;
    const uint32_t x = bounce(i, hw > t ? hw - t : 0);
    std::vector<uint8_t> frame = std::move(buffer);
    // Clears the whole buffer, unlike the resize above, because the right half is never drawn and
    // must start out fully transparent.
    frame.assign(size_t(width) * height * 4, 0);
    for (uint32_t row = 0; row < height; ++row)
        for (uint32_t col = 0; col < hw; ++col) {
            auto* px = &frame[(size_t(row) * width + col) * 4];
            const bool block = row < t && col >= x && col < uint64_t(x) + t;
            px[0] = 255;
            px[1] = block ? 255 : 0;
            px[2] = 255;
            px[3] = 255;
        }
    // Has to come last, when both halves have their final colour and alpha.
    flatten_onto_green(frame);
    return frame;
}

void spawn_publish_synthetic(const SendTarget& target, std::shared_ptr<SharedState> state, uint32_t width,
                             uint32_t height, uint32_t fps, KeyframeReceiver keyframes) {
    spawn_pattern("mirun-publish-synthetic", synthetic_pattern_frame, target, std::move(state), width, height, fps,
                  std::move(keyframes));
}

void spawn_publish_synthetic_alpha(const SendTarget& target, std::shared_ptr<SharedState> state, uint32_t width,
                                   uint32_t height, uint32_t fps, KeyframeReceiver keyframes) {
    spawn_pattern("mirun-publish-synthetic-alpha", synthetic_alpha_pattern_frame, target, std::move(state), width,
                  height, fps, std::move(keyframes));
}

}  // namespace mirun::app::net
