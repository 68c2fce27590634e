/*
 * Cuts camera frames out with a model on a detached thread and gives the compositor a way to trade
 * frames with it. The spawning function builds a channel for two frames going in and one for four
 * messages coming back; handle and worker share both, along with the skipped counter. The worker
 * loads the model, then masks frames until the frame channel is closed and empty or a run fails.
 * The exchange reads what has come back before it offers the next frame, so a failure sent as text
 * takes effect at once and frames pass through uncut from then on.
 */
#include "capture/camcut/camcut_worker.hpp"

#include <chrono>

#include "base/log.hpp"
#include "base/threads.hpp"
#include "capture/camcut/camcut.hpp"
#include "capture/camcut/camcut_model.hpp"

namespace mirun::capture {
namespace {

constexpr std::string_view kTarget = "mirun_app::camcut";
constexpr std::string_view kBroken = "broken";

double ms_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

CamcutHandle& CamcutHandle::operator=(CamcutHandle&& o) noexcept {
    if (this != &o) {
        // The old worker has to be told to end before its channels are replaced. The check above
        // keeps a self-assignment from closing its own channels, and the moved-from handle is left
        // with null ones, so its destructor closes nothing.
        close();
        results = std::move(o.results);
        frames = std::move(o.frames);
        error = std::move(o.error);
        skipped = std::move(o.skipped);
        got_result = o.got_result;
    }
    return *this;
}

CamcutHandle::~CamcutHandle() { close(); }

void CamcutHandle::close() {
    if (frames) frames->close();
    if (results) results->close();
    frames.reset();
    results.reset();
}

CamcutHandle camcut_handle_over(std::shared_ptr<FrameChannel> frames, std::shared_ptr<ResultChannel> results) {
    CamcutHandle h;
    h.frames = std::move(frames);
    h.results = std::move(results);
    return h;
}

CamcutHandle spawn_camcut_worker(const CamcutOptions& options) {
    auto frames = std::make_shared<FrameChannel>(2);
    auto results = std::make_shared<ResultChannel>(4);
    CamcutHandle h = camcut_handle_over(frames, results);
    std::span<const uint8_t> model = camcut_model_bytes();
    // The span holds no bytes of its own and the detached thread reads it after this function has
    // returned, so the bytes must outlive the call; kBroken has static storage.
    if (options.broken) model = {reinterpret_cast<const uint8_t*>(kBroken.data()), kBroken.size()};
    auto skipped = h.skipped;
    bool debug = options.debug;
    auto t = base::spawn_thread("camcut", [frames, results, skipped, model, debug] {
        camcut_worker(frames, results, skipped, model, debug);
    });
    // With both channels closed, the first exchange gets closed from try_send and passes its frame
    // through. This error survives, because the exchange sets its own text only when none is
    // there.
    if (!t) {
        h.error = "spawn: " + t.error();
        frames->close();
        results->close();
        return h;
    }
    t->detach();
    return h;
}

void camcut_worker(std::shared_ptr<FrameChannel> frames, std::shared_ptr<ResultChannel> results,
                   std::shared_ptr<std::atomic<uint64_t>> skipped, std::span<const uint8_t> model, bool debug) {
    auto start = std::chrono::steady_clock::now();
    auto state = load_camcut_model(model);
    if (!state) {
        base::log::warn(kTarget, "camcut: failed {}", state.error());
        // send waits for room, unlike the try_send used for cut frames, so a full channel can't
        // swallow the failure text; it gives up only if the channel closes.
        results->send(state.error());
        return;
    }
    base::log::info(kTarget, "camcut: ready load_ms={:.0f}", ms_since(start));
    auto window = std::chrono::steady_clock::now();
    double sum = 0, max = 0;
    uint64_t count = 0;
    while (auto got = frames->recv()) {
        base::VideoFrame frame = std::move(*got);
        // With frames A and B queued during the last run, A is replaced by B and skipped grows by
        // 1. Frames left over after a close are drained here too, so at most one more run follows.
        while (auto newer = frames->try_recv()) {
            frame = std::move(*newer);
            skipped->fetch_add(1);
        }
        auto t0 = std::chrono::steady_clock::now();
        auto result = run_camcut(*state, frame);
        if (!result) {
            base::log::warn(kTarget, "camcut: failed {}", result.error());
            results->send(result.error());
            return;
        }
        apply_mask_alpha(frame, *result);
        if (debug) {
            double ms = ms_since(t0);
            sum += ms, max = std::max(max, ms), ++count;
            if (std::chrono::steady_clock::now() - window >= std::chrono::seconds(10)) {
                // The skipped count is cleared while the arguments are evaluated, so without this
                // check it would be lost when the line isn't printed. count is at least 1 here,
                // since the current frame was just added.
                if (base::log::enabled(base::log::Level::info, kTarget))
                    base::log::info(kTarget, "camcut: infer_ms_avg={:.1f} infer_ms_max={:.1f} mask_fg_pct={:.1f} frames={} skipped={}",
                                    sum / static_cast<double>(count), max, result->mask_fg_pct, count, skipped->exchange(0));
                sum = 0, max = 0, count = 0;
                window = std::chrono::steady_clock::now();
            }
        }
        CamcutMessage out = std::move(frame);
        // If four messages are already waiting, this cut frame is dropped and the worker goes back
        // for a newer one.
        results->try_send(out);
    }
}

std::optional<CutoutFrame> exchange_camcut(CamcutHandle& handle, base::VideoFrame frame) {
    std::optional<base::VideoFrame> newest;
    if (handle.results) {
        while (auto msg = handle.results->try_recv()) {
            if (auto* f = std::get_if<base::VideoFrame>(&*msg)) {
                handle.got_result = true;
                newest = std::move(*f);
            } else {
                handle.error = std::get<std::string>(*msg);
                if (handle.frames) handle.frames->close();
                handle.frames.reset();
            }
        }
    }
    if (!handle.frames) return CutoutFrame{std::move(frame), false};
    auto cut = [&]() -> std::optional<CutoutFrame> {
        if (!newest) return std::nullopt;
        return CutoutFrame{std::move(*newest), true};
    };
    // try_send moves the frame away only when it answers sent; after full or closed the frame is
    // still whole and can be returned.
    switch (handle.frames->try_send(frame)) {
        case FrameChannel::Try::sent:
            return cut();
        case FrameChannel::Try::full:
            handle.skipped->fetch_add(1);
            // From the first cut frame on, a full channel gives the newest cut frame or nothing,
            // so the picture doesn't flip back to an uncut one.
            if (handle.got_result) return cut();
            return CutoutFrame{std::move(frame), false};
        case FrameChannel::Try::closed:
            break;
    }
    if (!handle.error) handle.error = "worker stopped";
    handle.frames.reset();
    return CutoutFrame{std::move(frame), false};
}

}  // namespace mirun::capture
