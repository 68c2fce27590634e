/*
 * Carries raw frames from a producer to an H.264 encoder thread and its output on to the send
 * target. push leaves a frame in a mailbox with a single slot; encoder_loop takes it, rebuilds the
 * encoder when the crop or the peer count changed, adapts to the path, then cuts and encodes. The
 * access units travel over a channel to the coroutine of spawn_forwarder. Closing the pipeline
 * ends the thread, whose end closes the channel and so ends the forwarder. Used buffers go back
 * through the mailbox to be filled again.
 */
#include "app/net/media/encode.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <cmath>
#include <limits>

#include "app/config/config.hpp"
#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"
#include "app/layout/source_crop.hpp"
#include "app/net/media/classify_gpu.hpp"
#include "app/state/state.hpp"
#include "base/channel_asio.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/frame_crop.hpp"

namespace mirun::app::net {

namespace log = base::log;
using encode::AccessUnit;
using encode::FrameBytes;
using encode::PixelCrop;
using Nanos = std::chrono::nanoseconds;
using SampleChannel = base::Channel<std::pair<AccessUnit, Nanos>>;

// --- the mailbox ---

EncodePipeline& EncodePipeline::operator=(EncodePipeline&& o) noexcept {
    // The old box is closed first, so that a thread waiting on it wakes up and ends instead of
    // waiting for frames that no longer come.
    if (this != &o) {
        close();
        box_ = std::move(o.box_);
    }
    return *this;
}

EncodePipeline::~EncodePipeline() { close(); }

// The flag changes under the mutex so that the receiver cannot miss it between testing its
// condition and going to sleep. A second call finds box_ null and does nothing.
void EncodePipeline::close() {
    if (!box_) return;
    {
        std::lock_guard l(box_->mutex);
        box_->sender_alive = false;
    }
    box_->cv.notify_all();
    box_.reset();
}

// Does not wait for an encode to finish: a frame still in the slot gives way to the new one, is
// counted in replaced and leaves its buffer as the spare. False means that the pipeline is closed
// or the receiver is gone.
bool EncodePipeline::push(RawFrame frame) {
    if (!box_) return false;
    {
        std::lock_guard l(box_->mutex);
        if (!box_->receiver_alive) return false;
        if (box_->slot) {
            ++box_->replaced;
            box_->spare = std::move(box_->slot->bytes);
        }
        box_->slot = std::move(frame);
    }
    box_->cv.notify_one();
    return true;
}

// Gives the producer a used buffer to fill, or an empty vector when there is none. The exchange
// empties the spare, so a buffer is not handed out twice.
std::vector<uint8_t> EncodePipeline::take_spare() {
    if (!box_) return {};
    std::lock_guard l(box_->mutex);
    return std::exchange(box_->spare, {});
}

// Holds one buffer at most, the latest. Once the sender is gone nobody would fetch it, so it is
// simply freed.
void FrameReceiver::recycle(std::vector<uint8_t> bytes) {
    std::lock_guard l(box_->mutex);
    if (box_->sender_alive) box_->spare = std::move(bytes);
}

// Later pushes return false from here on, and a frame still waiting is freed now rather than with
// the box. box_ is null in a receiver that was moved from.
FrameReceiver::~FrameReceiver() {
    if (!box_) return;
    std::lock_guard l(box_->mutex);
    box_->receiver_alive = false;
    box_->slot.reset();
}

// The predicate guards against spurious wake-ups. A frame left in the slot is still delivered
// after the sender has closed; nullopt comes only when the slot is empty as well.
std::optional<RawFrame> FrameReceiver::recv() {
    std::unique_lock l(box_->mutex);
    box_->cv.wait(l, [&] { return box_->slot.has_value() || !box_->sender_alive; });
    if (!box_->slot) return std::nullopt;
    auto f = std::move(*box_->slot);
    box_->slot.reset();
    return f;
}

std::pair<EncodePipeline, FrameReceiver> make_frame_mailbox() {
    auto box = std::make_shared<FrameMailbox>();
    return {EncodePipeline(box), FrameReceiver(box)};
}

// --- pure rules ---

Nanos sample_duration(std::optional<SteadyTime> previous, SteadyTime now, uint32_t fps) {
    // One frame at the set rate, 33,333,333 ns at 30 fps. It stands in for the first frame and for
    // a clock that did not advance; the lower limit of 1 avoids a division by zero.
    const Nanos nominal{1'000'000'000 / std::max<uint32_t>(fps, 1)};
    if (!previous || now <= *previous) return nominal;
    const auto d = std::chrono::duration_cast<Nanos>(now - *previous);
    // A stall longer than a few seconds is a pause, not one long frame.
    return d > std::chrono::seconds(2) ? nominal : d;
}

// Scales the output by the share of the source that the crop keeps. A 960x1080 crop of a 1920x1080
// source encoded at 1280x720 comes out at 640x720 with half the adaptive bitrate, though never
// under 150000.
RebuildPlan plan_rebuild(uint32_t src_w, uint32_t src_h, uint32_t enc_w, uint32_t enc_h,
                         const std::optional<PixelCrop>& crop, uint64_t peers, uint64_t base_bitrate) {
    RebuildPlan p;
    src_w = std::max<uint32_t>(src_w, 1);
    src_h = std::max<uint32_t>(src_h, 1);
    p.in_w = crop ? crop->w : src_w;
    p.in_h = crop ? crop->h : src_h;
    auto side = [](uint32_t in, uint32_t enc, uint32_t src) {
        // The product is taken in 64 bits because it can exceed 32. Clearing the lowest bit makes
        // the side even, 341 becoming 340, and 16 is the least allowed.
        uint64_t v = (uint64_t(in) * enc / src) & ~uint64_t(1);
        return v < 16 ? 16u : static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX - 1));
    };
    p.out_w = side(p.in_w, enc_w, src_w);
    p.out_h = side(p.in_h, enc_h, src_h);
    const double share = (double(p.in_w) * double(p.in_h)) / (double(src_w) * double(src_h));
    const double rate = double(encode::adaptive_bitrate(base_bitrate, peers)) * share;
    int64_t b = 0;
    // Casting NaN or a value beyond int64_t to an integer is undefined, so both are dealt with
    // before the cast.
    if (std::isnan(rate)) b = 0;
    else if (rate >= double(std::numeric_limits<int64_t>::max())) b = std::numeric_limits<int64_t>::max();
    else b = static_cast<int64_t>(rate);
    p.bitrate = std::max<int64_t>(b, 150000);
    return p;
}

// True when the encoder has to be replaced before the next frame. A crop that failed is not tried
// again while it and the peer count stay the same, otherwise each frame would pay for another
// failed attempt.
bool should_rebuild(const RebuildMemo& memo, const std::optional<PixelCrop>& want, uint64_t peers) {
    const bool crop_same = want == memo.current_crop;
    if (crop_same && peers == memo.last_peer_count) return false;
    if (!crop_same && memo.failed_rebuild) return !(*memo.failed_rebuild == want && peers == memo.last_peer_count);
    return true;
}

uint64_t encoder_bitrate(SharedState& state) { return encode::default_bitrate(state.session.encoder_bitrate_kbps.load()); }

std::string encode_status_text(uint32_t w, uint32_t h, uint64_t bitrate, bool hw, std::string_view name, bool alpha) {
    auto s = fmt::format("h264 {}x{} {}kbps {} ({})", w, h, bitrate / 1000, hw ? "HW" : "SW", name);
    return alpha ? fmt::format("{} +alpha", s) : s;
}

namespace {
std::string crop_text(const std::optional<PixelCrop>& c) {
    return c ? fmt::format("{}x{}+{}+{}", c->w, c->h, c->x, c->y) : std::string("none");
}
}  // namespace

std::optional<PixelCrop> wanted_source_crop(SharedState& state, uint32_t w, uint32_t h) {
    const bool composite = state.session.publish_composite.load();
    auto crop = state.layout.compose_crop.lock();
    if (composite || !crop->content) return layout::to_pixel_crop(*crop, w, h);
    // A copy, so that clearing content leaves the shared crop as it is.
    SendCrop own = *crop;
    own.content.reset();  // another source is not the composite: its frame is the whole picture
    return layout::to_pixel_crop(own, w, h);
}

// A packed frame stacks the colour picture on an alpha picture of the same size, so the crop is
// worked out for half the height and applies to both. Only the content part of the shared crop is
// used here.
std::optional<PixelCrop> wanted_packed_crop(SharedState& state, uint32_t w, uint32_t h) {
    if (!state.session.publish_composite.load()) return std::nullopt;
    SendCrop content_only;
    content_only.content = state.layout.compose_crop.lock()->content;
    return layout::to_pixel_crop(content_only, w, h / 2);
}

// Cuts the same rectangle out of both halves and puts alpha below colour. With h = 1440 and c.y =
// 100 the alpha rows start at 100 + 720 = 820, and the result is twice c.h high.
FrameBytes crop_packed_frame(std::span<const uint8_t> frame, uint32_t w, uint32_t h, const PixelCrop& c) {
    FrameBytes out = encode::crop_frame_4ch(frame, w, h, c);
    const FrameBytes alpha = encode::crop_frame_4ch(frame, w, h, PixelCrop{c.x, c.y + h / 2, c.w, c.h});
    out.insert(out.end(), alpha.begin(), alpha.end());
    return out;
}

SendPace send_pace(uint64_t ceiling, uint64_t path_bps, uint32_t width, uint32_t height, uint32_t max_fps) {
    SendPace p;
    max_fps = std::max<uint32_t>(max_fps, 1);
    p.bitrate = path_bps > 0 ? std::min(ceiling, path_bps) : ceiling;
    // The rate rule's own bitrate (a big room's is under what the picture needs) is sent at every
    // frame: frames thin only where a path holds the rate under both.
    const double full = std::min(kMinBitsPerPixel * double(width) * double(height) * max_fps, double(ceiling));
    // The lower bound is itself held to max_fps because std::clamp needs its bounds in order.
    // Testing full first avoids a division by zero when the size or the ceiling is 0.
    p.fps = full > 0 && double(p.bitrate) < full
                ? std::clamp(max_fps * double(p.bitrate) / full, std::min<double>(kMinSendFps, max_fps), double(max_fps))
                : double(max_fps);
    // The encoder divides its rate over max_fps frames a second, so the rate is raised for the
    // frames left out. At 1,000,000 bits/s with half the frames sent it is told 2,000,000, and the
    // stream still uses 1,000,000.
    p.encoder_bitrate = static_cast<uint64_t>(double(p.bitrate) * max_fps / p.fps);
    return p;
}

// Works on credit: elapsed seconds times fps are earned, and a sent frame costs 1. With 60 frames
// a second arriving and fps at 30, each earns 0.5, so in the long run every second one passes. A
// forced frame passes without enough credit, and the balance then stops at 0.
bool FrameThinner::admit(SteadyTime at, double fps, double max_fps, bool forced) {
    const auto since = last_ ? std::chrono::duration<double>(at - *last_).count() : 1.0;
    // Moved on for refused frames too; otherwise their time would be credited twice.
    last_ = at;
    if (fps >= max_fps) {
        earned_ = 0;
        return true;
    }
    // More than two frames' worth would send a burst after a pause in the source.
    earned_ = std::min(earned_ + std::max(since, 0.0) * fps, 2.0);
    if (earned_ < 1.0 && !forced) return false;
    earned_ = std::max(earned_ - 1.0, 0.0);
    return true;
}

// --- forwarder ---

void spawn_forwarder(const SendTarget& target, SampleChannel::Receiver rx, uint32_t fps, std::string progress_text) {
    // The lambda captures nothing on purpose: parameters are kept in the coroutine's frame, while
    // captures would vanish with the lambda object when spawn_forwarder returns.
    auto body = [](SampleWriter write, SampleChannel::Receiver rx, uint32_t fps,
                   std::string text) -> boost::asio::awaitable<void> {
        uint64_t count = 0;
        // About one progress line in five seconds: at 30 fps, one for every 150 samples.
        const uint64_t every = 5ull * std::max<uint32_t>(fps, 1);
        while (auto sample = co_await base::async_recv<std::pair<AccessUnit, Nanos>>(rx)) {
            if (write) write(sample->first, sample->second);
            if (++count % every == 0) log::info(kEncodeTarget, "{} frames={}", text, count);
        }
    };
    boost::asio::co_spawn(target.executor, body(target.write, std::move(rx), fps, std::move(progress_text)),
                          boost::asio::detached);
}

// --- in-process pipeline ---

namespace {

// What the encoder thread works on. Destroying it drops the mailbox receiver, so that push returns
// false, and the channel's sender, so that the forwarder ends. src_w and src_h describe the
// incoming frames, enc_w and enc_h the output for an uncropped one.
struct EncoderThreadState {
    FrameReceiver frames;
    KeyframeReceiver keyframe_requests;
    encode::Encoder encoder;
    std::string pixel_format;
    std::shared_ptr<SharedState> shared;
    SampleChannel::Sender access_units;
    uint32_t src_w, src_h, enc_w, enc_h, fps;
    bool alpha = false;
    bool hw = false;
    RebuildMemo memo;
    std::optional<SteadyTime> last_tick;
    // The rate rule's bitrate for the running encoder, before any path limits it.
    uint64_t ceiling = 0;
    SendPace pace;
    FrameThinner thinner;
};

// Follows the slowest path: a new rate for the encoder and, below what the picture needs, fewer
// frames. False when this frame is to be left out.
bool follow_path(EncoderThreadState& s, SteadyTime at) {
    const auto pace = send_pace(s.ceiling, s.shared->session.path_bitrate_bps.load(), s.encoder.width(),
                                s.encoder.height(), s.fps);
    // Below what the picture needs the encoder's rate stays put while the frame rate moves.
    if (pace.encoder_bitrate != s.pace.encoder_bitrate || pace.fps != s.pace.fps) {
        // Small movements are applied but not reported, which keeps a wavering path out of the
        // log. From 1000 kbps a step to 950 is silent and one to 890 is reported.
        const bool news = s.pace.bitrate == 0 || pace.bitrate * 10 < s.pace.bitrate * 9 ||
                          pace.bitrate * 10 > s.pace.bitrate * 11 || std::lround(pace.fps) != std::lround(s.pace.fps);
        if (pace.encoder_bitrate != s.pace.encoder_bitrate) s.encoder.set_bitrate(pace.encoder_bitrate);
        // A keyframe each second takes a quarter of a narrow path's bits, and leaves for every
        // peer at once: while the path limits the rate, receivers ask for one when they need it.
        s.encoder.set_keyframe_gap(pace.bitrate < s.ceiling ? encode::Encoder::kLongestKeyframeGap : 1);
        if (news) {
            log::info(kEncodeTarget, "send rate follows the path kbps={} fps={:.0f} ceiling_kbps={}", pace.bitrate / 1000,
                      pace.fps, s.ceiling / 1000);
            *s.shared->session.encode_status.lock() = encode_status_text(s.encoder.width(), s.encoder.height(),
                                                                         pace.bitrate, s.hw, s.encoder.name(), s.alpha);
        }
        // Stored even when nothing was reported, since the next comparison must be with what the
        // encoder now runs at.
        s.pace = pace;
    }
    // A pending keyframe is passed as forced, so that thinning cannot hold it back.
    return s.thinner.admit(at, pace.fps, s.fps, s.encoder.force_idr);
}

// Runs until the mailbox closes, the keyframe channel is finished or the forwarder stops taking
// units. The order within a frame matters: a rebuild replaces the encoder and clears its pace, so
// it comes before follow_path, and the cut uses memo.current_crop, the crop the running encoder
// was built for, which differs from the wanted one after a failed rebuild.
void encoder_loop(EncoderThreadState& s) {
    while (auto frame = s.frames.recv()) {
        if (s.alpha && !s.shared->compose.pack_requested.load()) continue;
        // The end of the channel is looked at only when no request was waiting, so a last request
        // is still honoured.
        if (s.keyframe_requests.try_recv()) {
            s.encoder.force_idr = true;
        } else if (s.keyframe_requests.is_finished()) {
            return;
        }
        const auto want = s.alpha ? wanted_packed_crop(*s.shared, s.src_w, s.src_h)
                                  : wanted_source_crop(*s.shared, s.src_w, s.src_h);
        const uint64_t n = s.shared->session.peer_count.load();
        if (should_rebuild(s.memo, want, n)) {
            // A packed crop takes its rows from both halves: the encoder sees twice its height.
            const auto input = s.alpha && want ? std::optional(PixelCrop{want->x, want->y, want->w, 2 * want->h}) : want;
            const auto plan = plan_rebuild(s.src_w, s.src_h, s.enc_w, s.enc_h, input, n, encoder_bitrate(*s.shared));
            // Created while the old encoder still exists, so a failure leaves that one running
            // with its size and crop.
            auto next = encode::Encoder::create(plan.in_w, plan.in_h, s.pixel_format, plan.out_w, plan.out_h, s.fps,
                                                s.hw, static_cast<uint64_t>(plan.bitrate));
            if (!next) {
                log::warn(kEncodeTarget, "エンコーダ再構築失敗（現行設定を維持） e={} want={} peers={}",
                          next.error().message(), crop_text(want), n);
                s.memo.failed_rebuild = want;
                // Without storing the count, a rebuild wanted only for a new number of peers would
                // fail again on each frame.
                s.memo.last_peer_count = n;
            } else {
                s.encoder = std::move(*next);
                // Receivers cannot continue from the old encoder's pictures and need a keyframe to
                // start on the new stream.
                s.encoder.force_idr = true;
                s.ceiling = static_cast<uint64_t>(plan.bitrate);
                // The stored pace was applied to the old encoder; clearing it lets follow_path set
                // and report one for the new.
                s.pace = {};
                s.memo.current_crop = want;
                s.memo.last_peer_count = n;
                s.memo.failed_rebuild.reset();
                log::info(kEncodeTarget, "適応ビットレート/クロップ変更 → エンコーダ再構築 peers={} bitrate={} want={} ow={} oh={}",
                          n, plan.bitrate, crop_text(want), plan.out_w, plan.out_h);
            }
        }
        if (!follow_path(s, frame->at)) {
            // last_tick stays where it was, so the duration of the next encoded frame covers the
            // one left out.
            s.frames.recycle(std::move(frame->bytes));
            continue;
        }
        const auto duration = sample_duration(s.last_tick, frame->at, s.fps);
        s.last_tick = frame->at;
        std::vector<AccessUnit> units;
        const auto bytes = frame->view();
        // A cut frame is another picture than the one the change speaks of.
        const auto push = [&](encode::ByteView picture, const base::PictureChange& change = {}) {
            return frame->packing ? s.encoder.push_packing(picture, change) : s.encoder.push(picture, change);
        };
        if (s.memo.current_crop) {
            // A canvas yet to be packed is cut as the packed frame's colour half is.
            const auto& crop = *s.memo.current_crop;
            auto cut = frame->packing ? encode::crop_frame_4ch(bytes, s.src_w, s.src_h / 2, crop)
                       : s.alpha      ? crop_packed_frame(bytes, s.src_w, s.src_h, crop)
                                      : encode::crop_frame_4ch(bytes, s.src_w, s.src_h, crop);
            units = push(cut);
        } else {
            units = push(bytes, frame->change);
        }
        // Only the first unit of a frame carries its duration; the rest share its timestamp.
        bool first = true;
        for (auto& au : units) {
            // The message goes with each IDR because that is where a receiver can begin to decode.
            if (s.alpha && encode::contains_idr(au.view())) au = AccessUnit(encode::insert_alpha_pack_sei(au.view()));
            // A refused unit means that the forwarder is gone, so the thread has nobody left to
            // encode for.
            if (!s.access_units.send({std::move(au), first ? duration : Nanos(0)})) return;
            first = false;
        }
        // Given back only now, when nothing uses the view of the frame any more.
        s.frames.recycle(std::move(frame->bytes));
    }
}

// One flag for the whole process: exchange lets only the first fall-back show its toast, even if
// two pipelines start at once.
std::atomic<bool>& toast_shown() {
    static std::atomic<bool> shown{false};
    return shown;
}

}  // namespace

// Opens the encoder before starting the thread, so a failure to open returns nullopt with nothing
// running. If hardware is allowed and fails, one software attempt follows; if it is not allowed,
// the first failure is final.
std::optional<EncodePipeline> start_encode_pipeline(const SendTarget& target, std::shared_ptr<SharedState> state,
                                                    uint32_t src_w, uint32_t src_h, std::string pixel_format,
                                                    uint32_t enc_w, uint32_t enc_h, uint32_t fps,
                                                    KeyframeReceiver keyframes) {
    fps = std::max<uint32_t>(fps, 1);
    src_w = std::max<uint32_t>(src_w, 1);
    src_h = std::max<uint32_t>(src_h, 1);
    if (!config::inproc_codec_enabled()) {
        // The ffmpeg pipeline is given neither the shared state nor the keyframe receiver, so it
        // cannot follow a crop. The block below destroys the receiver before that pipeline starts.
        state->session.source_crop_supported = false;
        { auto drop = std::move(keyframes); }
        return start_ffmpeg_encode_pipeline(target, src_w, src_h, std::move(pixel_format), enc_w, enc_h, fps);
    }
    // Settled once for this pipeline: encoder_loop works with the stored alpha, so a later change
    // of publish_packed takes effect only with a new pipeline.
    const bool alpha = state->session.publish_packed.load() && state->session.publish_composite.load();
    if (alpha) log::info(kEncodeTarget, "alpha pack 送信 {}x{}（論理 {}x{}）", enc_w, enc_h, enc_w, enc_h / 2);
    bool hw = config::hw_encoder_allowed();
    auto enc = encode::Encoder::create(src_w, src_h, pixel_format, enc_w, enc_h, fps, hw, encoder_bitrate(*state));
    if (!enc) {
        const auto e = enc.error().message();
        if (!hw) {
            log::error(kEncodeTarget, "エンコーダ初期化失敗（送信無効） e={}", e);
            return std::nullopt;
        }
        log::warn(kEncodeTarget, "HW エンコーダ全滅 → SW(libopenh264) へフォールバック e={}", e);
        const uint8_t cls = classify_gpu();
        // Class 3 has no toast, so it is ruled out first and does not use up the flag.
        if (cls != 3 && !toast_shown().exchange(true)) {
            if (auto t = gpu_class_toast(cls)) *state->toast.lock() = *t;
        }
        report_hw_anomaly(fmt::format(
            "🚨 HW エンコーダが開けず SW(libopenh264) へフォールバック（CPU 入力経路）\n入力 {}x{} → 出力 {}x{}@{}fps\n{}\n{}",
            src_w, src_h, enc_w, enc_h, fps, gpu_class_text(cls), e));
        hw = false;
        enc = encode::Encoder::create(src_w, src_h, pixel_format, enc_w, enc_h, fps, false, encoder_bitrate(*state));
        if (!enc) {
            log::error(kEncodeTarget, "libopenh264 でも初期化失敗（送信無効） e2={}", enc.error().message());
            return std::nullopt;
        }
    }
    log::info(kEncodeTarget, "encode pipeline (in-process) encoder={} hw={} probe={}", enc->name(), hw,
              enc->open_report());
    if (hw && enc->name() != "h264_amf") {
        // A working hardware encoder is news, not an anomaly: it must not trigger the log upload.
        log::info(kEncodeTarget, "✅ HW エンコーダ採用: {}（CPU 入力経路）\nプローブ: {}\n入力 {}x{} → 出力 {}x{}@{}fps",
                  enc->name(), enc->open_report(), src_w, src_h, enc_w, enc_h, fps);
    }
    set_env_info("送信", fmt::format("{} ({} CPU入力) {}x{}@{}fps ← {}", enc->name(), hw ? "HW" : "SW", enc_w, enc_h,
                                     fps, enc->open_report()));
    *state->session.encode_status.lock() = encode_status_text(enc_w, enc_h, encoder_bitrate(*state), hw, enc->name(), alpha);
    state->session.source_crop_supported = !alpha;

    auto [pipeline, frames] = make_frame_mailbox();
    auto [au_tx, au_rx] = SampleChannel::create();
    auto ts = std::make_shared<EncoderThreadState>(EncoderThreadState{
        std::move(frames), std::move(keyframes), std::move(*enc), pixel_format, state, std::move(au_tx), src_w, src_h,
        enc_w, enc_h, fps, alpha, hw, RebuildMemo{}, std::nullopt, encoder_bitrate(*state), SendPace{}});
    auto th = base::spawn_thread("mirun-encode", [ts]() mutable {
        encoder_loop(*ts);
        // Lets go of the state as soon as the loop ends, which closes the channel and tells the
        // mailbox that its receiver is gone.
        ts.reset();
    });
    if (!th) {
        log::error(kEncodeTarget, "エンコーダ初期化失敗（送信無効） e={}", th.error());
        return std::nullopt;
    }
    // Nobody joins the thread; closing the returned pipeline is what makes it finish.
    th->detach();
    spawn_forwarder(target, std::move(au_rx), fps, "publish 進行中(in-process)");
    // The name comes from a structured binding, which a return statement does not move by itself.
    return std::move(pipeline);
}

}  // namespace mirun::app::net
