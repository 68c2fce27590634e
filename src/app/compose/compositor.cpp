/*
 * Runs one loop that draws the scene tick after tick and hands it to "Mirun Out", the preview, the
 * stream views, the camera and, where one exists, the send renderer. The constructor settles on
 * GPU or CPU drawing once, and a null gpu_ steers the later branches. A tick refreshes captures
 * and key colours, composes, then serves photo, views and camera from the result. compose copies
 * the layers under their locks and draws from the copy. On the CPU path, records kept from earlier
 * ticks limit drawing to the bands that changed, so code that alters the canvas elsewhere must
 * drop them, as lobby_idle_frame does.
 */
#include "app/room_items/room_items.hpp"
#include "app/compose/compositor.hpp"

#include <algorithm>
#include <thread>

#include "app/sources/capture_layers.hpp"
#include "app/config/config.hpp"
#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"
#include "app/diag/stats.hpp"
#include "app/compose/band_pool.hpp"
#include "app/compose/cover_scale.hpp"
#include "app/compose/cpu_send.hpp"
#include "app/compose/gpu_path.hpp"
#include "app/compose/draw_bounds.hpp"
#include "app/compose/image_layers.hpp"
#include "app/compose/autofit_serve.hpp"
#include "app/compose/key_color.hpp"
#include "app/compose/premultiply.hpp"
#include "app/output/photo.hpp"
#include "app/output/preview.hpp"
#include "app/output/spout_names.hpp"
#include "app/room_bg/video_play.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "capture/spout_sender.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::compositor";
// Upper bound of one idle tick's sleep, and so also how often the stream view and overlay are
// refreshed while idle.
constexpr auto kIdleSleep = std::chrono::milliseconds(200);
// How often an idle tick looks for a session start; a check costs one atomic load.
constexpr auto kIdleWakeCheck = std::chrono::milliseconds(10);
// Reading key colours back costs more than a frame should bear each time, so only one tick in this
// period is a key tick: at 60 fps about one in 120.
constexpr auto kKeyPeriod = std::chrono::seconds(2);
// Threads of the CPU composition, the compositor thread among them: past four the bands stop
// getting faster, as memory bandwidth rather than arithmetic bounds them, and the encoder and
// the decoders need cores of their own.
constexpr unsigned kMaxComposeThreads = 4;
// Ticks between two whole pictures drawn into "Mirun Out", which otherwise takes only what changed.
constexpr uint64_t kWholeOutTicks = 30;

SendShareInfo send_share(uint8_t shape, NormRect rect) {
    return {shape != ShareShape::off, rect, shape == ShareShape::circle};
}

// Times in the wrong order give 0 rather than a negative length, so an interval built from this
// cannot pull the sums down.
float ms_between(Clock::time_point a, Clock::time_point b) {
    if (b <= a) return 0;
    return std::chrono::duration<float, std::milli>(b - a).count();
}

}  // namespace

// Keeps the rate within 15 to 60: 0 and 15 both give 15, 24 stays 24, and 144 gives 60. The lower
// bound also keeps tick_length_ns from dividing by zero.
uint32_t clamp_output_fps(uint32_t fps) { return fps < 16 ? 15 : (fps >= 60 ? 60 : fps); }
// The division is in whole microseconds, so the length is cut, not rounded: 60 fps gives 16,666
// µs, or 16,666,000 ns. The rate must not be 0.
uint64_t tick_length_ns(uint32_t rate) { return uint64_t{1'000'000 / rate} * 1000; }

// Takes `c` as a running total and works from its rise since the last call. Returns the
// start-to-start interval, which tick passes on to animation and diagnostics, even on the first
// frame, where it is left out of the jitter figures.
float tick_stats_on_tick(TickStats& s, Clock::time_point tick_start, Clock::time_point prev_start,
                         uint64_t tick_len_ns, uint64_t frames, uint64_t c) {
    float interval = ms_between(prev_start, tick_start);
    float target = static_cast<float>(tick_len_ns) / 1e9f * 1000.0f;
    // The first frame's interval runs from the constructor or from the end of an idle sleep, not
    // from a composed tick, so it would distort the averages.
    if (frames != 0) {
        ++s.n;
        s.max_ms = std::max(s.max_ms, interval);
        s.sum_ms += interval;
        // At 60 fps the target is about 16.67 ms, so these count intervals above roughly 20 ms and
        // 25 ms. One of 30 ms counts in both.
        if (interval > 1.2f * target) ++s.over_1_2;
        if (interval > 1.5f * target) ++s.over_1_5;
    }
    // Ticks without an update are held in stall_run and become stalls only when another update
    // follows within 500 ms. With updates on ticks 1 and 4, ticks 2 and 3 count as two stalls; if
    // none had followed in time, the run would be dropped, so the end of a movement is not taken
    // for stutter.
    if (c > s.rect_seen) {
        s.rect_calls += c - s.rect_seen;
        s.stall += s.stall_run;
        if (c - s.rect_seen == 1) ++s.one;
        else ++s.multi;
        // Each update moves the deadline on, so a long movement is judged gap by gap rather than
        // as a whole.
        s.stall_deadline = tick_start + std::chrono::milliseconds(500);
        s.stall_run = 0;
    } else if (!s.stall_deadline) {
        s.stall_run = 0;
    } else if (tick_start < *s.stall_deadline) {
        ++s.stall_run;
    } else {
        s.stall_run = 0;
    }
    s.rect_seen = c;
    return interval;
}

// The figures cover the time since the last report, because both groups are zeroed once logged.
// rect_seen stays, as it marks a place in a running total: clearing it would count the old updates
// again on the next tick.
void tick_stats_report(TickStats& s, uint64_t frames, size_t layers, size_t clients, uint64_t tick_len_ns, bool gpu,
                       uint64_t room_bg_drawn) {
    base::log::info(kTarget, "compositor alive: {} frames, layers={}, preview clients={}", frames, layers, clients);
    if (s.n > 0) {
        base::log::info(kTarget, "compositor tick jitter: avg={:.1}ms max={:.1}ms over1.2x={} over1.5x={} n={} target={:.1}ms",
                        s.sum_ms / s.n, s.max_ms, s.over_1_2, s.over_1_5, s.n, tick_len_ns / 1e6);
        s.n = s.over_1_2 = s.over_1_5 = 0;
        s.max_ms = s.sum_ms = 0;
    }
    // Counts only ticks that had an update or were confirmed as stalls, so the percentage leaves
    // out quiet time. With 6 single, 2 multiple and 2 stalled ticks, it is 2 of 10, or 20 %.
    uint32_t ticks = s.one + s.stall + s.multi;
    if (ticks > 0) {
        base::log::info(kTarget,
                        "compositor rect updates: calls={} ticks={}                      stall={} one={} multi={} stall_pct={:.1}",
                        s.rect_calls, ticks, s.stall, s.one, s.multi, s.stall * 100.0 / ticks);
        s.rect_calls = 0;
        s.one = s.multi = s.stall = s.stall_run = 0;
    }
    if (config::roombg_debug_enabled())
        base::log::info(kTarget, "roombg: drawn drawn={} path={}", room_bg_drawn, gpu ? "gpu" : "cpu");
}

// The disabled setting is tested first, so forcing software drawing cannot turn the GPU path back
// on. An empty renderer name is judged by is_software_renderer like any other.
ComposePath choose_compose_path(bool gpu_enabled, std::string_view renderer, bool software_forced) {
    if (!gpu_enabled) return ComposePath::cpu_gpu_off;
    if (platform::gpu::is_software_renderer(renderer) && !software_forced) return ComposePath::cpu_software;
    return ComposePath::gpu;
}

// The order matters: the path is settled first, since the band pool, the send maker and the CPU
// sender all depend on whether gpu_ was really set, not on the path that was chosen.
CompositorLoop::CompositorLoop(std::shared_ptr<SharedState> state, std::shared_ptr<PreviewHub> hub,
                               AfterComposeFn after_compose)
    : state_(std::move(state)), hub_(std::move(hub)), size_(canvas_size()), after_compose_(std::move(after_compose)) {
    base::log::info(kTarget, "出力キャンバス {}x{}", size_.width, size_.height);
    const bool gpu_enabled = config::gpu_enabled();
    std::string renderer;  // the default adapter's, the one the GPU path's device takes
    if (auto adapters = gpu_enabled ? platform::gpu::enumerate_adapters() : std::vector<platform::gpu::AdapterInfo>{};
        !adapters.empty())
        renderer = adapters.front().name;
    const ComposePath path = choose_compose_path(gpu_enabled, renderer, config::gpu_software_forced());
    // A GPU path that fails to start stays a fault worth the decoders' and publishers' warnings.
    state_->compose.cpu_compose.store(path != ComposePath::gpu);
    switch (path) {
        case ComposePath::gpu: start_gpu(); break;
        case ComposePath::cpu_gpu_off: base::log::info(kTarget, "GPU 合成 無効（MIRUN_GPU=0）→ CPU 合成へ"); break;
        case ComposePath::cpu_software:
            base::log::info(kTarget, "GPU 合成 無効（ソフトウェア描画 {}）→ CPU 合成へ（MIRUN_GPU_SOFTWARE=1 で GPU 合成）",
                            renderer);
            set_env_info("GPU", fmt::format("{}（ソフトウェア描画 → CPU 合成）", renderer));
            break;
    }
    // hardware_concurrency may return 0, which the clamp lifts to 1. The compositor thread draws
    // as well, so the pool gets one thread less: 8 cores give 4 threads, 3 of them in the pool,
    // and a single core leaves the pool empty.
    if (!gpu_) bands_ = std::make_unique<BandPool>(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxComposeThreads) - 1);
    send_maker_ = gpu_ ? gpu_send_renderer(device_) : cpu_send_renderer(bands_.get(), state_->compose.send_frames);
    lobby_idle_ = config::lobby_idle_enabled();
    // Without lobby idling the send renderer is made right here. With it, this is left to
    // update_send_compositor, which first runs once a session is active.
    if (!lobby_idle_) {
        state_->compose.lobby_idle_pending.store(false);
        send_.renderer = create_send_compositor(config::composite_send_enabled(), send_maker_, false);
    }
    // Only the CPU path opens the sender here; the GPU path was given the same output name in
    // start_gpu. A failure leaves spout_ null and the rest of the loop goes on without it.
    if (!gpu_) {
        if (auto s = capture::create_spout_sender(spout_out_name(), size_.width, size_.height))
            spout_ = std::make_unique<capture::SpoutSender>(std::move(*s));
        else
            base::log::warn(kTarget, "SpoutSender 'Mirun Out' failed (preview only): {}", s.error());
    }
    captures_ = std::make_unique<sources::CaptureLayers>(
        state_, [](SharedState& st, const std::vector<sources::FreshFrame>& fresh, bool key_tick) {
            std::vector<KeySource> keys;
            for (const auto& f : fresh) keys.push_back({f.layer_name, f.frame, f.spout, f.cutout_active});
            detect_layer_key_colors(st, keys, key_tick);
        });
    canvas_.assign(size_t{size_.width} * size_.height * 4, 0);
    // One hit value per pixel, against four bytes per pixel in the canvas. compose compares this
    // size with the shared mask's before it swaps the two.
    hit_.assign(size_t{size_.width} * size_.height, kHitNone);
    if (spout_) shared_out_.assign(canvas_.size(), 0);
    if (auto r = NamecardRasterizer::create())
        namecards_ = std::move(*r);
    else
        base::log::warn(kTarget, "NamecardRasterizer init failed (namecards disabled): {}", r.error());
    // With the key time already due, the first composed tick is a key tick and does not wait out
    // the two seconds.
    prev_tick_start_ = key_due_ = Clock::now();
}

CompositorLoop::~CompositorLoop() = default;

// On failure it returns with gpu_ and device_ still null, and the constructor goes on to set up
// CPU drawing. On success the device is also placed in the shared state, so this must run before
// users of that device look for it.
void CompositorLoop::start_gpu() {
    auto path = GpuRenderPath::start(spout_out_name(), size_);
    if (!path) {
        report_hw_anomaly(fmt::format("🚨 GpuCompositor 初期化失敗 → CPU 合成へフォールバック: {}", path.error()));
        base::log::warn(kTarget, "GpuCompositor 初期化失敗 → CPU 合成へフォールバック: {}", path.error());
        return;
    }
    gpu_ = std::move(*path);
    device_ = gpu_->device();
    base::log::info(kTarget, "GPU 合成 有効（既定 ON・出力=Mirun Out / プレビュー=readback）");
    const auto& device = gpu_->device();
    const auto& adapter = device->adapter();
    set_env_info("GPU", adapter.software ? fmt::format("{}（ソフトウェア描画・MIRUN_GPU_SOFTWARE=1 で GPU 合成）", adapter.name)
                                         : adapter.name);
    *state_->compose.gpu_device.lock() = device;
    base::log::info(kTarget, "Step3: GpuCompositor デバイスを SharedState.gpu_device へ保存（HW デコード共有用）: {}",
                    fmt::ptr(device.get()));
}

// At 60 fps only even frames are sent, which makes 30 previews a second; below 60 each frame is
// due. With no hub or no client, the packing or readback is skipped altogether.
bool CompositorLoop::preview_due(uint32_t rate) const {
    return hub_ && preview_client_count(*hub_) > 0 && (rate < 60 || frame_counter_ % 2 == 0);
}

// Runs once on entering idle, guarded by idling_ in tick. It stops the sources and the send
// renderer, parks the capture layers and blanks the outputs, then forgets what the canvas held so
// that the next composed tick starts from nothing.
void CompositorLoop::lobby_idle_frame() {
    state_->compose.lobby_idle_pending.store(true);
    captures_->stop_for_idle();
    // The result is kept only for the log line at the end, as the renderer is gone by then.
    bool had_send = drop_send_compositor(send_, *state_);
    std::vector<LayerState> released;
    {
        // The layers are split under their own lock and parked under another one afterwards, so
        // the two locks are not held together here.
        auto layers = state_->layers.lock();
        std::vector<LayerState> rest;
        for (auto& l : *layers) {
            if (l.kind == LayerKind::game_screen || l.kind == LayerKind::selected_source)
                released.push_back(std::move(l));
            else rest.push_back(std::move(l));
        }
        *layers = std::move(rest);
    }
    std::string names;
    {
        auto parked = state_->capture.parked_layers.lock();
        for (auto& l : released) {
            names += fmt::format("{}\"{}\"", names.empty() ? "" : ", ", l.name);
            // Layers are parked by name, and a newer one replaces whatever was parked under the
            // same name.
            parked->insert_or_assign(l.name, std::move(l));
        }
    }
    // The selection stays: after idle the same source starts again in its parked layer.
    room_bg::stop_room_bg_video_if_playing(*state_);
    std::fill(canvas_.begin(), canvas_.end(), uint8_t{0});
    // These records describe pixels that were just cleared. Without the reset, the next CPU tick
    // would find its scene unchanged and leave the blank canvas as it is. mask_drawn_at_ goes too,
    // since the shared mask is blanked below and must be drawn whole when it comes back as hit_.
    canvas_ground_ = out_ground_ = std::nullopt;
    canvas_scene_.reset();
    last_changed_.reset();
    mask_drawn_at_.reset();
    out_current_ = false;
    if (gpu_) gpu_->idle_frame();
    // The canvas can go out as it is, without premultiplying, because all its bytes are zero.
    if (spout_) (void)capture::upload_spout_frame(*spout_, canvas_);
    {
        auto mask = state_->compose.hit_mask.lock();
        std::fill(mask->begin(), mask->end(), kHitNone);
    }
    // An open camera shows the transparent frame; its own rate keeps it from being re-created.
    run_vcam_output(*state_, vcam_, vcam_.last_fps, gpu_ ? &gpu_->compositor() : nullptr, canvas_, frame_counter_);
    base::log::info(kTarget, "lobby idle: 停止 released=[{}] gpu_local={}", names, had_send);
}

// One frame from start to end. While idle it returns early, before captures, composing and the
// frame count, so frame_counter_ counts composed frames only.
void CompositorLoop::tick() {
    auto tick_start = Clock::now();
    if (lobby_idle_) {
        if (!state_->session.session_active.load()) {
            if (!idling_) lobby_idle_frame();
            update_stream_view(*state_, views_, {size_.width, size_.height}, false);
            update_stream_overlay(*state_, views_, {size_.width, size_.height});
            // The idle sleep ends as soon as a session starts: the join waits for the first tick.
            const auto idle_end = Clock::now() + kIdleSleep;
            while (!state_->session.session_active.load() && Clock::now() < idle_end) std::this_thread::sleep_for(kIdleWakeCheck);
            idling_ = true;
            // Set after the sleep, so that time spent idle does not appear as one huge interval in
            // the jitter figures and the animation step.
            prev_tick_start_ = Clock::now();
            return;
        }
        if (idling_) {
            idling_ = false;
            // The latch is cleared before update_send_compositor runs below, so the new session
            // gets its own attempt at making a send renderer.
            clear_send_creation_latch(send_);
            key_due_ = tick_start;
            base::log::info(kTarget, "lobby idle: 再開");
        }
    }
    // Must come before compose, which reads send_.renderer several times and expects it to stay
    // the same for the whole frame.
    update_send_compositor(send_, *state_, send_maker_);
    // Uses its own 500 ms clock, so the rate of these checks does not follow the output rate.
    if (tick_start >= roombg_tick_due_) {
        roombg_tick_due_ = tick_start + std::chrono::milliseconds(500);
        room_bg::roombg_video_tick(state_);
    }

    uint32_t rate = clamp_output_fps(*state_->compose.output_fps.lock());
    uint64_t tick_ns = tick_length_ns(rate);
    if (rate != last_logged_fps_) {
        base::log::info(kTarget, "出力FPS {}（合成ループ tick {}ms）", rate, tick_ns / 1'000'000);
        last_logged_fps_ = rate;
    }
    float interval = tick_stats_on_tick(stats_, tick_start, prev_tick_start_, tick_ns, frame_counter_,
                                        state_->compose.rect_updates.load());
    const bool key_tick = tick_start >= key_due_;
    // Stays empty on the CPU path, so those who receive it must test it before calling.
    TextureReadback readback;
    if (gpu_)
        readback = [this](const std::string& name) -> std::expected<base::VideoFrame, std::string> {
            std::optional<DecodedTexture> d;
            {
                // The texture record is taken out under the lock and read back after the lock is
                // released, so a slow readback does not hold up those who add or replace decoded
                // textures.
                auto textures = state_->compose.decoded_textures.lock();
                if (auto it = textures->find(name); it != textures->end()) d = it->second;
            }
            if (!d) return std::unexpected(std::string("no decoded texture"));
            return gpu_->readback_decoded(*d);
        };
    if (key_tick) {
        key_due_ = tick_start + kKeyPeriod;
        key_color_readback(*state_, readback);
    }
    captures_->tick(gpu_ != nullptr, key_tick);
    serve_autofit_request(*state_, readback);
    compose(tick_start, interval, rate);
    // Photos, views and camera come after compose, so that they take this tick's canvas and not
    // the one before.
    if (photo_due(*state_)) take_photo();
    if (after_compose_) after_compose_(*state_);
    auto* gpu = gpu_ ? &gpu_->compositor() : nullptr;
    update_stream_view(*state_, views_, {size_.width, size_.height}, state_->session.session_active.load());
    update_stream_overlay(*state_, views_, {size_.width, size_.height});
    if (gpu) present_stream_views(*state_, views_, *gpu);
    else if (views_.view) present_cpu_views();
    run_vcam_output(*state_, vcam_, rate, gpu, canvas_, frame_counter_);
    if (frame_counter_ > 0)
        diag_record_tick(std::chrono::duration<float, std::milli>(Clock::now() - tick_start).count(), interval,
                         static_cast<float>(tick_ns) / 1e6f);

    ++frame_counter_;
    if (frame_counter_ % 300 == 0)
        tick_stats_report(stats_, frame_counter_, state_->layers.lock()->size(), hub_ ? preview_client_count(*hub_) : 0,
                          tick_ns, gpu_ != nullptr, state_->compose.room_bg_drawn.load());
    // Cleared only after a whole frame has gone through, so anyone who sees the flag fall knows
    // that composing has resumed.
    if (lobby_idle_ && state_->compose.lobby_idle_pending.load()) {
        state_->compose.lobby_idle_pending.store(false);
        base::log::info(kTarget, "lobby idle: 再開完了 local_send_active={}", send_.renderer != nullptr);
    }
    auto elapsed = Clock::now() - tick_start;
    auto length = std::chrono::nanoseconds(tick_ns);
    // Sleeps only for what is left: a 16.666 ms tick that took 5 ms sleeps about 11.666 ms. A tick
    // that ran over starts the next one at once, and the lost time is not made up.
    if (elapsed < std::chrono::seconds(1) && elapsed < length) std::this_thread::sleep_for(length - elapsed);
    // Keeps the start and not the end, so the next interval includes both work and sleep and can
    // be compared with the tick length.
    prev_tick_start_ = tick_start;
}

// Draws one frame. The layer_frames lock is held while layers are animated and, on the CPU path,
// while pictures are drawn from it; cards, overlays and outputs follow once it is released. Within
// it, the layers lock is taken before the peers lock.
void CompositorLoop::compose(Clock::time_point, float interval_ms, uint32_t rate) {
    if (config::room_items_enabled()) room_items::advance_room_item_frames(*state_, room_items::tick_elapsed_ms(interval_ms));
    std::vector<LayerState> snapshot;
    CpuComposeInputs in;
    uint8_t shape = ShareShape::off;
    NormRect rect{};
    bool sharing = false;
    // Taken once: the CPU canvas is drawn again only where its pictures changed when the cards,
    // made from the layers by these, are the same too.
    const NamecardSettings style = state_->layout.namecard.snapshot();
    const auto item_frames = state_->room_items.room_item_frames.snapshot();
    {
        auto frames = state_->compose.layer_frames.lock();
        std::unordered_set<std::string> textures;
        std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> texture_sizes;
        std::unordered_map<std::string, DecodedTexture> decoded;
        {
            // Names and sizes are copied for both paths, but the texture records only for the GPU
            // path, the only one that draws from them.
            auto d = state_->compose.decoded_textures.lock();
            for (const auto& [name, t] : *d) {
                textures.insert(name);
                texture_sizes[name] = {t.width, t.height};
            }
            if (gpu_) decoded = *d;
        }
        auto packed = state_->compose.alpha_pack_recv.snapshot();
        sharing = state_->capture.share_on.load();
        NormRect share_rect = sharing ? state_->layout.share_avatar_rect.snapshot() : NormRect{};
        bool circle = state_->layout.share_avatar_circle.load();
        SharePlacement placement;
        if (sharing) shape = circle ? ShareShape::circle : ShareShape::rect169;
        rect = share_rect;
        {
            auto layers = state_->layers.lock();
            auto peers = state_->session.peers.lock();
            auto own = state_->capture.own_layer_name.snapshot();
            // Finds a picture's current size, looking first among layer frames, then room items,
            // then decoded textures. It gives nothing for a name without a picture, which also
            // makes the alpha_pack test below come out false.
            auto size_of = [&](const std::string& name) -> std::optional<std::pair<uint32_t, uint32_t>> {
                if (auto f = frames->find(name); f != frames->end()) return std::pair{f->second.width, f->second.height};
                if (auto f = item_frames.find(name); f != item_frames.end()) return std::pair{f->second->width, f->second->height};
                if (auto t = texture_sizes.find(name); t != texture_sizes.end()) return t->second;
                return std::nullopt;
            };
            animate_layers(*layers, *peers, own, state_->session.local_speaking.load(), interval_ms, size_of, packed,
                           size_.height);
            for (auto& l : *layers) {
                if (l.kind != LayerKind::peer) continue;
                auto it = packed.find(l.name);
                // A layer counts as packed only while the size announced for packing equals that
                // of the picture at hand. If 1280x1440 was announced and a 1280x720 frame is still
                // held, it is drawn as an ordinary picture until the sizes agree.
                l.alpha_pack = it != packed.end() && size_of(l.name) == it->second;
            }
            if (sharing) {
                // Regrouping changes the order of the layers, so it must come before the
                // placement, whose game_index is a position in that order.
                regroup_own_layers(*layers);
                placement = place_avatars_in_game_screen(*layers, share_rect, circle);
            }
            // Copied after animation and placement, so the frame shows their results, and drawing
            // needs the layers lock no longer.
            snapshot = *layers;
            in.own_layer_name = own;
        }
        bound_layers_for_drawing(snapshot, size_.width, size_.height);
        auto with_picture = peer_layers_with_picture(snapshot, textures, *frames);
        // Compares the peers that had a picture last tick with those that have one now, so the
        // memory may be replaced only after the count.
        const uint64_t dropped = count_frame_dropouts(dropout_memory_, with_picture, snapshot);
        if (dropped) state_->compose.remote_dropout_frames.fetch_add(dropped);
        dropout_memory_ = std::move(with_picture);

        if (gpu_) {
            gpu_->collect(snapshot, decoded, *frames, sharing || config::composite_send_enabled(), item_frames);
        } else {
            compose_cpu_layers(in, snapshot, *frames, item_frames, sharing, placement, style);
            // Drawn while the pictures are held: its records refer to them where they lie.
            if (send_.renderer) {
                const auto list = cpu_send_list(snapshot, in.frame_of, shape, rect, send_.renderer->packed(), size_);
                composite_send_health(send_, list.send_draws, frame_counter_, *state_, send_share(shape, rect),
                                      list.send_keys);
            }
        }
    }
    state_->compose.frames_taken.advance();
    // Made from the snapshot with the locks released. If the rasterizer failed to start it gets
    // null.
    auto cards = render_namecards(snapshot, style, namecards_ ? &*namecards_ : nullptr, card_cache_, sharing,
                                  size_.width, gpu_ ? NamecardPath::gpu : NamecardPath::cpu);
    if (gpu_) {
        gpu_->set_namecards(cards, style.offset_y);
        const bool send = send_.renderer != nullptr;
        // The cards must be set before this call, and last_list read after it, so that the send
        // takes the list of this frame and not of the last.
        gpu_->render(*state_, snapshot, shape, rect, send, send && send_.renderer->packed());
        if (send) {
            const auto& list = gpu_->last_list();
            composite_send_health(send_, list.send_draws, frame_counter_, *state_, send_share(shape, rect), list.send_keys);
        }
        // The stream view shows the canvas itself; nobody clicks the stage meanwhile.
        if (!state_->compose.stream_view_open.load()) {
            gpu_->update_hit_mask(*state_);
            if (preview_due(rate)) {
                gpu_->preview(*hub_, !state_->compose.preview_keep_alpha.load());
                diag_count_preview_frame();
            }
        }
        return;
    }
    // The stream view shows the canvas itself; nobody clicks the stage meanwhile.
    const bool view_open = state_->compose.stream_view_open.load();
    // The mask is handed over before the overlays are drawn, and they are given no mask to write
    // to, so name cards do not take clicks.
    if (!view_open) {
        // Each tick draws the whole mask again, so the one it replaces takes the next drawing.
        auto mask = state_->compose.hit_mask.lock();
        if (mask->size() == hit_.size()) {
            std::swap(*mask, hit_);
            // The stamps change places with the buffers, so each buffer keeps the number of the
            // tick that drew it; compose_cpu_layers relies on this to know how old hit_ is.
            std::swap(mask_drawn_at_, hit_drawn_at_);
        } else {
            *mask = hit_;
            // When the sizes differ, the shared mask becomes a copy. Both then hold this tick's
            // drawing, and hit_ is one tick old at the next.
            mask_drawn_at_ = hit_drawn_at_;
        }
    }
    std::unordered_map<std::string, NamecardDraw> draws;
    for (auto& [name, c] : cards) draws.emplace(name, NamecardDraw{Bitmap{c.pixels, c.width, c.height}, c.anchor});
    // Given the same rows as the layers below: outside them the canvas still carries last tick's
    // cards, and blending over those again would darken or thicken them.
    draw_overlays_cpu({canvas_.data(), size_.width, size_.height, false, &tick_drawn_}, snapshot, draws,
                      style.offset_y, tick_redrawn_ ? &tick_rows_ : nullptr);
    shared_out_made_ = false;
    if (spout_) {
        // Readers of "Mirun Out" take the GPU canvas's premultiplied colour, drawn where they read
        // it unless a stream view needs it too. Where neither this tick nor the picture there drew,
        // both hold the same ground; a reader may write into the block too, so now and then all
        // of it is drawn again.
        const bool whole_tick = frame_counter_ % kWholeOutTicks == 0;
        // When both pictures lie on the same flat ground, they can differ only where this tick
        // drew or where the older picture had something drawn, and so both sets of spans are used.
        const bool kept = tick_ground_ && out_ground_ == tick_ground_ && !whole_tick;
        // Where it holds the tick before's canvas, it differs from this one only where it was drawn anew.
        const bool redrawn_only = tick_redrawn_ && out_current_ && !whole_tick;
        DrawnSpans changed =
            redrawn_only ? (tick_ground_ ? tick_drawn_.within(*tick_redrawn_) : *tick_redrawn_) : tick_drawn_;
        // If something was drawn at rows 100 to 200 last time and is at 300 to 400 now, the old
        // rows must be written too, or the block would keep showing it there.
        if (!redrawn_only) changed.add(out_drawn_);
        const auto premultiply = [&](uint8_t* out) {
            if (kept || redrawn_only)
                premultiply_spans(canvas_.data(), out, changed, false);
            else
                premultiply_pixels(canvas_.data(), out, canvas_.size() / 4, false);
        };
        bool holds = true;
        // Drawing straight into the shared block saves a copy. An open view needs the
        // premultiplied picture in memory as well, so then, or when the direct way fails, it is
        // made in shared_out_ and uploaded.
        if (views_.view || !capture::draw_spout_frame(*spout_, canvas_.size(), premultiply)) {
            premultiply_pixels(canvas_.data(), shared_out_.data(), canvas_.size() / 4, false);
            shared_out_made_ = true;
            if (auto up = capture::upload_spout_frame(*spout_, shared_out_); !up) {
                base::log::warn(kTarget, "spout send failed: {}", up.error());
                holds = false;
            }
        }
        // After a failed upload nobody knows what the block holds, so both records are dropped and
        // the next tick writes the whole picture.
        out_ground_ = holds ? tick_ground_ : std::nullopt;
        out_drawn_ = tick_drawn_;
        out_current_ = holds;
    }
    canvas_ground_ = tick_ground_;
    // Moved only after out_drawn_ has taken its copy. compose_cpu_layers gives tick_drawn_ a new
    // value before its next use.
    canvas_drawn_ = std::move(tick_drawn_);
    if (!view_open && preview_due(rate)) {
        bool checker = !state_->compose.preview_keep_alpha.load();
        publish_preview_frame(*hub_, pack_preview_frame(canvas_, size_.width, size_.height, checker));
        diag_count_preview_frame();
    }
}

void CompositorLoop::present_cpu_views() {
    // The views show what "Mirun Out" readers see: the canvas premultiplied, made this tick
    // when the sender had the view's turn.
    if (!shared_out_made_) {
        // Without a sender the constructor left this buffer empty, so it gets its size here.
        shared_out_.resize(canvas_.size());
        premultiply_pixels(canvas_.data(), shared_out_.data(), canvas_.size() / 4, false);
    }
    present_stream_views(*state_, views_, shared_out_, size_.width, size_.height);
}

// On the GPU path the picture is read back from the output texture, and a failed readback ends the
// photo with an error instead of saving something else.
void CompositorLoop::take_photo() {
    if (gpu_) {
        auto frame = gpu_->compositor().readback_output(gpu_->compositor().out_tex());
        if (!frame) return photo_fail(*state_, fmt::format("readback: {}", frame.error()));
        base::log::info(kTarget, "photo: fired path=gpu w={} h={}", frame->width, frame->height);
        return start_photo_save(state_, std::move(*frame), true);
    }
    base::log::info(kTarget, "photo: fired path=cpu w={} h={}", size_.width, size_.height);
    start_photo_save(state_, base::VideoFrame{canvas_, size_.width, size_.height, base::kFormatBgra}, false);
}

// Fills `in`, works out which bands differ from the last canvas, and draws the layers and the hit
// mask. The frames must stay locked by the caller, as frame_of hands out pointers into them, and
// compose uses it again for the send list.
void CompositorLoop::compose_cpu_layers(CpuComposeInputs& in, const std::vector<LayerState>& snapshot,
                                        const std::unordered_map<std::string, base::VideoFrame>& frames,
                                        const std::unordered_map<std::string, SharedVideoFrame>& item_frames,
                                        bool sharing, const SharePlacement& placement,
                                        const NamecardSettings& cards) {
    if (auto bg = state_->compose.canvas_bg.snapshot()) in.canvas_bg = std::array<uint8_t, 3>{bg->r, bg->g, bg->b};
    in.my_user_id = state_->session.my_user_id.snapshot();
    in.layers = &snapshot;
    in.frame_of = [&](const std::string& name) -> const base::VideoFrame* {
        if (auto item = item_frames.find(name); item != item_frames.end()) return item->second.get();
        auto it = frames.find(name);
        return it == frames.end() ? nullptr : &it->second;
    };
    in.share = sharing && placement.found;
    if (placement.found) in.game_screen_index = placement.game_index;
    in.pool = bands_.get();
    // Badges show only in the personal arrangement, as on the GPU path.
    std::unordered_map<std::string, BadgeDraw> badges;
    if (state_->layout.mode_b.load()) {
        for (const auto& [id, b] : *state_->session.peer_badges.lock()) {
            if (!b.image) continue;
            // A negative size becomes 0 before the cast, since converting a negative double to an
            // unsigned type is undefined. Offsets lose their fraction towards zero: 12.7 gives 12.
            badges.emplace(id, BadgeDraw{b.show, static_cast<uint32_t>(std::max(0.0, b.size)), static_cast<int32_t>(b.off_x),
                                         static_cast<int32_t>(b.off_y), Bitmap{b.image->pixels, b.image->width, b.image->height}});
        }
        in.badges = &badges;
    }
    Bitmap bg;
    // A video frame with pixels wins; otherwise the selected still image is used. Only the video
    // is scaled to the canvas here, the still goes on in its own size.
    if (auto frame = config::roombg_video_enabled() ? state_->room_bg.roombg_video_frame.snapshot() : std::nullopt;
        frame && frame->pixels) {
        // Scaling touches the whole canvas, so the result is kept and made again only when the
        // frame's pixels lie at another address than those scaled last.
        if (roombg_scaled_from_ != frame->pixels.get()) {
            roombg_scaled_ = {};  // its pages take the next frame
            roombg_scaled_ =
                cover_scaled(*frame->pixels, frame->width, frame->height, size_.width, size_.height, roombg_pages_);
            roombg_scaled_from_ = frame->pixels.get();
        }
        bg = roombg_scaled_;
    } else if (auto img = config::roombg_enabled() ? state_->room_bg.roombg_selected.snapshot() : std::nullopt;
               img && img->image) {
        // This pointer shares ownership of the whole image but points at its data, so the pixels
        // stay alive without a copy even if another background is selected meanwhile.
        bg = {std::shared_ptr<const std::vector<uint8_t>>(img->image, &img->image->data), img->image->width,
              img->image->height};
    }
    if (bg.pixels) {
        in.room_bg = &bg;
        state_->compose.room_bg_drawn.fetch_add(1);
    }
    Bitmap guide;
    if (config::layout_guide_enabled())
        if (auto g = state_->compose.layout_guide.snapshot(); g && g->pixels) {
            guide = {g->pixels, g->width, g->height};
            in.guide = &guide;
            state_->compose.layout_guide_drawn.fetch_add(1);
        }
    // Points at the spans of the previous canvas, so canvas_drawn_ must stay unchanged until the
    // layers are drawn; compose replaces it at the very end.
    if (canvas_ground_) in.kept = KeptCanvas{*canvas_ground_, &canvas_drawn_};
    // What affects the picture must be in `in` by now. An input set later would not be compared,
    // and its change could stay undrawn.
    auto scene = canvas_scene(size_.width, size_.height, in, cards, sharing);
    auto changed = canvas_scene_ ? bands_changed(*canvas_scene_, scene) : std::nullopt;
    // The canvas was drawn the tick before; the hit mask drawn into now, one or two ticks before.
    ++cpu_ticks_;
    const uint64_t hit_age = hit_drawn_at_ ? cpu_ticks_ - *hit_drawn_at_ : 0;
    tick_redrawn_.reset();
    // The bands must bring both canvas and hit_ up to date. With the masks swapped each tick, tick
    // 9 draws into the one from tick 7, so it needs the changes of ticks 8 and 9. With the stream
    // view open there is no swap and one tick's changes do. Unknown age or unknown changes mean
    // drawing everything.
    if (changed && (hit_age == 1 || (hit_age == 2 && last_changed_))) {
        tick_redrawn_ = *changed;
        if (hit_age == 2) tick_redrawn_->add(*last_changed_);
    }
    hit_drawn_at_ = cpu_ticks_;
    // Replaced only after the test above has used the previous value, and moved only after
    // tick_redrawn_ has taken its copy.
    last_changed_ = std::move(changed);
    canvas_scene_ = std::move(scene);
    std::unordered_map<std::string, std::pair<float, float>> drawn_sizes;
    if (tick_redrawn_) {
        // Drawn as the tick before drew it, with the same sizes, but for the bands drawn anew.
        tick_drawn_ = canvas_drawn_;
        tick_rows_ = tick_redrawn_->runs();
        in.rows = &tick_rows_;
    } else {
        // A whole drawing starts with empty spans and also collects the drawn sizes anew, which a
        // partial one could not gather completely.
        tick_drawn_ = DrawnSpans(size_.width, size_.height);
        in.drawn_sizes = &drawn_sizes;
    }
    composite_layers_cpu({canvas_.data(), size_.width, size_.height, false, &tick_drawn_}, hit_.data(), in);
    // Both are cleared because they serve this one drawing only, and the local map behind
    // drawn_sizes is moved out below.
    in.drawn_sizes = nullptr;
    in.rows = nullptr;
    tick_ground_ = flat_ground_word(in);
    // After a partial drawing the sizes published earlier still hold, so they are left in place.
    if (!tick_redrawn_) *state_->compose.drawn_sizes.lock() = std::move(drawn_sizes);
}

// Does not return. The loop object is built here so that its setup runs on the same thread as its
// ticks.
void run_compositor_loop(std::shared_ptr<SharedState> state, std::shared_ptr<PreviewHub> hub,
                         AfterComposeFn after_compose) {
    CompositorLoop loop(std::move(state), std::move(hub), std::move(after_compose));
    for (;;) loop.tick();
}

// An error means only that the thread could not be started. Faults in the GPU or sender setup
// happen later on that thread and are logged there.
std::expected<void, std::string> spawn_compositor(std::shared_ptr<SharedState> state, std::shared_ptr<PreviewHub> hub,
                                                  AfterComposeFn after_compose) {
    // Captures the shared pointers by value, so state and hub live as long as the thread, even
    // after the caller has let go of them.
    auto t = base::spawn_thread("compositor", [state, hub, after_compose = std::move(after_compose)] {
        run_compositor_loop(state, hub, after_compose);
    });
    if (!t) return std::unexpected("spawn compositor thread");
    // The loop has no end to wait for, so the thread is detached instead of joined.
    t->detach();
    return {};
}

}  // namespace mirun::app
