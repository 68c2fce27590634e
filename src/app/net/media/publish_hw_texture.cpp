/*
 * Publishes a Spout sender's picture as H.264 by handing device textures to a hardware encoder.
 * Set-up runs on the caller's thread: it opens the encoder, checks the reader, and then either
 * hands the job to the CPU capture publisher or starts one detached thread. That thread owns a
 * HwTextureLoop; a tick checks the stop conditions, rebuilds the encoder when needed, grabs a
 * texture, encodes it and sends the access units through a channel to the forwarder. Changing the
 * send generation in the shared state ends the thread. The replaceable ports are copied at spawn,
 * so they must be set before it.
 */
#include <thread>

#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"
#include "app/net/media/publish.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/codec/gpu_video_device.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::app::net {

namespace log = base::log;
using encode::AccessUnit;
using encode::PixelCrop;
using encode::hw::HwDevice;
using encode::hw::HwTexture;
using Nanos = std::chrono::nanoseconds;
using SampleChannel = base::Channel<std::pair<AccessUnit, Nanos>>;

namespace {

// Built from the defaults on first use, then shared by the setter and the spawner. The lock covers
// copying or replacing the whole struct, not the calls made through it.
base::Locked<HwTexturePorts>& ports_cell() {
    static base::Locked<HwTexturePorts> p(default_hw_texture_ports());
    return p;
}

std::string crop_text(const std::optional<PixelCrop>& c) {
    return c ? fmt::format("{}x{}+{}+{}", c->w, c->h, c->x, c->y) : std::string("none");
}

// Fits a crop into a w x h source. The origin is held to w - 2 and h - 2 first, so there is room
// left when the size is trimmed: in a 128 wide source x=127, w=10 becomes x=126, w=2. A missing
// crop, or a source under 2 pixels on a side, comes back unchanged, because the unsigned
// subtraction would wrap.
std::optional<PixelCrop> clamp_crop(std::optional<PixelCrop> c, uint32_t w, uint32_t h) {
    if (!c || w < 2 || h < 2) return c;
    c->x = std::min(c->x, w - 2);
    c->y = std::min(c->y, h - 2);
    c->w = std::min(c->w, w - c->x);
    c->h = std::min(c->h, h - c->y);
    return c;
}

// Everything one publishing thread works on. The spawner fills it by position, so the order of the
// fields up to memo must match the initializer there.
struct HwTextureLoop {
    KeyframeReceiver keyframes;
    encode::Encoder encoder;
    std::shared_ptr<HwDevice> device;
    HwTexturePorts ports;
    std::shared_ptr<SharedState> shared;
    SampleChannel::Sender access_units;
    PublishSource source;
    std::string adapter;
    uint32_t enc_w, enc_h, fps;
    bool alpha;
    // Send generation read at spawn; the loop ends once the shared value differs.
    uint64_t generation;
    RebuildMemo memo;
    // Textures handed to the encoder, and access units that came back. A rebuild resets neither.
    uint64_t pushed = 0, produced = 0;
    bool no_output_reported = false;
    // Start of the last tick that was encoded. Skipped ticks leave it alone, so the next duration
    // is worked out from the last encoded frame.
    std::optional<SteadyTime> last_tick;
};

// Opens a new encoder for the wanted crop and peer count and swaps it in only on success, so a
// failure leaves the running one at work. The plan starts from the base enc_w x enc_h each time,
// not from the last plan: base 64x64 with half the width of a 128x128 source gives 32x64.
void rebuild(HwTextureLoop& s, const std::optional<PixelCrop>& want, uint64_t n) {
    const auto& src = s.source;
    const auto plan = plan_rebuild(src.width, src.height, s.enc_w, s.enc_h, want, n, encoder_bitrate(*s.shared));
    auto next = s.ports.open_encoder(s.device, src.width, src.height, plan.out_w, plan.out_h, s.fps,
                                     static_cast<uint64_t>(plan.bitrate));
    // Stored before the result is looked at, so a count whose rebuild failed is not tried again on
    // the next tick.
    s.memo.last_peer_count = n;
    if (!next) {
        s.memo.failed_rebuild = want;
        log::warn(kPublishTarget, "HW エンコーダ再構築失敗（現行設定を維持） e={} want={} peers={}", next.error().message(),
                  crop_text(want), n);
        return;
    }
    // The encoder is opened for the full source size; the crop is applied afterwards and must lie
    // inside the source.
    next->source_crop = clamp_crop(want, src.width, src.height);
    s.encoder = std::move(*next);
    // The memo keeps the crop as asked, not the clamped one, since should_rebuild is handed the
    // unclamped crop too.
    s.memo.current_crop = want;
    s.memo.failed_rebuild.reset();
    log::info(kPublishTarget, "適応ビットレート/クロップ変更 → HW テクスチャエンコーダ再構築 peers={} bitrate={} want={} ow={} oh={}",
              n, plan.bitrate, crop_text(want), plan.out_w, plan.out_h);
    const auto text = fmt::format("h264 {}x{} {}kbps HW", plan.out_w, plan.out_h, plan.bitrate / 1000);
    *s.shared->session.encode_status.lock() = s.alpha ? fmt::format("{} +alpha", text) : text;
}

// One tick's grab and encode; false when the loop must end.
bool encode_tick(HwTextureLoop& s, SteadyTime tick) {
    auto& st = *s.shared;
    const auto& src = s.source;
    const auto sp = spout_ports();
    // A missing reader port counts as a vanished sender, so it ends the loop as well.
    auto info = sp.read_sender_info ? sp.read_sender_info(src.name) : std::nullopt;
    if (!info) {
        log::info(kPublishTarget, "送信元 Spout 消滅 → HW テクスチャ送信ループ終了 src={}", src.name);
        return false;
    }
    // The encoder was opened for the size seen at spawn. Frames of another size are skipped
    // without ending the loop, and sending goes on if the old size returns.
    if (info->width != src.width || info->height != src.height) {
        log::warn(kPublishTarget, "送信元のサイズ変更は hw_texture 送信では未追従（フレームをスキップ） from={}x{} to={}x{}",
                  src.width, src.height, info->width, info->height);
        return true;
    }
    // No packed picture while the room has switched packing off; the session restarts the pipeline.
    if (s.alpha && !st.compose.pack_requested.load()) return true;
    // Read before and after the grab to notice a concurrent write. An odd value means one was
    // under way, a changed value means one happened in between: 4 then 4 is a whole frame, 5 or 4
    // then 6 counts as a race.
    const uint64_t s0 = st.compose.send_render_seq.load();
    auto texture = s.ports.grab_texture(*s.device, *info);
    if (!texture) {
        log::warn(kPublishTarget, "grab_texture 失敗（フレームをスキップ） e={}", texture.error());
        return true;
    }
    // The frame may mix two compositor writes; it is encoded all the same.
    if ((s0 & 1) != 0 || st.compose.send_render_seq.load() != s0) st.session.grab_races++;
    auto units = s.encoder.push_texture(**texture);
    const auto duration = sample_duration(s.last_tick, tick, s.fps);
    s.last_tick = tick;
    // One texture may yield no unit or several. Only the first carries the tick's duration and the
    // rest carry zero, so the stream time advances once per texture.
    bool first = true;
    for (auto& au : units) {
        ++s.produced;
        // Only IDR units get the alpha marker; the others go out unmarked.
        if (s.alpha && encode::contains_idr(au.view())) au = AccessUnit(encode::insert_alpha_pack_sei(au.view()));
        if (!s.access_units.send({std::move(au), first ? duration : Nanos(0)})) return false;
        first = false;
    }
    ++s.pushed;
    // Five seconds of frames at the nominal rate, 150 at 30 fps. The spawner keeps fps at 1 or
    // more, so the modulo below never divides by zero.
    const uint64_t every = 5ull * s.fps;
    if (s.pushed == 1) log::info(kPublishTarget, "Step4: 最初の HW テクスチャエンコード完了（ゼロコピー） src={}", src.name);
    if (s.pushed % every == 0)
        log::info(kPublishTarget, "publish 進行中(hw_texture) frames={} peers={} grab_race={} empty_ticks={}", s.pushed,
                  st.session.peer_count.load(), st.session.grab_races.load(), st.compose.send_empty_ticks.load());
    // An encoder can open without error and still give nothing. At 30 fps this reports once, after
    // 150 textures without a single unit.
    if (s.produced == 0 && !s.no_output_reported && s.pushed >= every) {
        s.no_output_reported = true;
        report_hw_anomaly(fmt::format("🚨 HW エンコーダ {} は初期化成功したが {} フレーム投入後も AU が出力されない\nGPU: {}\nプローブ: {}",
                                      s.encoder.name(), s.pushed, s.adapter, s.encoder.open_report()));
    }
    return true;
}

void publish_hw_texture_loop(HwTextureLoop& s) {
    auto& st = *s.shared;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        // Checked before any rebuild or grab, so a thread of an old generation does no more
        // encoding.
        if (st.session.send_generation.load() != s.generation) {
            log::info(kPublishTarget, "退室により HW テクスチャ送信ループ終了");
            return;
        }
        if (capture_source_is_off(st) && !st.capture.share_on.load()) {
            log::info(kPublishTarget, "アバター表示なし → 送信ループ終了");
            return;
        }
        // Worked out anew each tick, so a changed frame rate cap takes effect without a rebuild.
        const auto interval = tick_length(st.layout.host_fps_cap.load(), s.fps);
        // Set before the push in this tick, so the request applies to the coming texture. A
        // finished channel ends the loop, so the requesting side must keep its sender for as long
        // as publishing should go on.
        if (s.keyframes.try_recv()) s.encoder.force_idr = true;
        else if (s.keyframes.is_finished()) return;
        const auto want = s.alpha ? std::nullopt : wanted_source_crop(st, s.source.width, s.source.height);
        const uint64_t n = st.session.peer_count.load();
        // The memo starts out empty, so the first tick rebuilds as well and a normal start opens
        // the encoder twice.
        if (should_rebuild(s.memo, want, n)) rebuild(s, want, n);
        if (!encode_tick(s, start)) return;
        // Sleeps only for what is left of the tick: 10 ms of work in a 33 ms tick leaves 23 ms. A
        // late tick goes straight on to the next one.
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < interval) std::this_thread::sleep_for(interval - spent);
    }
}

// Reads the sender's frame into memory, brings it to BGRA and uploads it into a new texture on the
// encoder's device. An error at any step is returned as text, and the tick then skips the frame.
std::expected<std::shared_ptr<HwTexture>, std::string> grab_spout_texture(HwDevice& device, const PublishSource& src) {
    const auto sp = spout_ports();
    if (!sp.grab_to_staging) return std::unexpected(std::string("no Spout reader"));
    auto frame = sp.grab_to_staging(src, {});
    if (!frame) return std::unexpected(frame.error());
    // The texture is created as BGRA, so red and blue trade places in RGBA input: 255,0,0,255
    // becomes 0,0,255,255.
    if (frame->format == base::kFormatRgba)
        for (size_t i = 0; i + 3 < frame->data.size(); i += 4) std::swap(frame->data[i], frame->data[i + 2]);
    auto texture = device.create_texture(frame->width, frame->height, encode::hw::kDxgiBgra, 1);
    if (!texture) return std::unexpected(texture.error().text());
    if (auto up = device.upload(**texture, 0, frame->data.data(), size_t(frame->width) * 4); !up)
        return std::unexpected(up.error().text());
    return *texture;
}

}  // namespace

HwTexturePorts default_hw_texture_ports() {
    HwTexturePorts p;
    p.open_encoder = [](std::shared_ptr<HwDevice> device, uint32_t sw, uint32_t sh, uint32_t w, uint32_t h,
                        uint32_t fps, uint64_t bitrate) {
        return encode::Encoder::new_hw_texture(std::move(device), sw, sh, w, h, fps, bitrate);
    };
    // Opens no reader; it only requires a device with an immediate context.
    p.bind_reader = [](HwDevice& device) -> std::expected<void, std::string> {
        if (!device.has_immediate_context()) return std::unexpected(std::string("the device has no immediate context"));
        return {};
    };
    p.grab_texture = grab_spout_texture;
    return p;
}

// Affects later spawns only; a running loop keeps the copy it was given.
void set_hw_texture_ports(HwTexturePorts ports) { *ports_cell().lock() = std::move(ports); }

void spawn_publish_hw_texture(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                              uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes,
                              std::shared_ptr<platform::gpu::Device> device) {
    std::string adapter = device ? device->adapter().name : std::string();
    spawn_publish_hw_texture_on(target, std::move(state), std::move(source), enc_w, enc_h, fps, std::move(keyframes),
                                encode::hw::video_device_for(device), std::move(adapter));
}

void spawn_publish_hw_texture_on(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                                 uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes,
                                 std::shared_ptr<HwDevice> device, std::string adapter) {
    // Read before the slow set-up, so a leave that happens meanwhile still ends the new thread on
    // its first tick.
    const uint64_t generation = state->session.send_generation.load();
    fps = std::max<uint32_t>(fps, 1);
    const bool alpha = state->session.publish_packed.load() && state->session.publish_composite.load();
    if (alpha) log::info(kPublishTarget, "alpha pack 送信 {}x{}（論理 {}x{}）", enc_w, enc_h, enc_w, enc_h / 2);
    log::info(kPublishTarget,
              "Step4: spawn_publish_hw_texture → Encoder::push_texture (ゼロコピー) {}x{} → {}x{}@{} (D3D11デバイス: {}) src={}",
              source.width, source.height, enc_w, enc_h, fps, static_cast<const void*>(device.get()), source.name);
    // Copied under the lock, which is released at the end of this statement; the ports are then
    // called without it.
    const HwTexturePorts ports = *ports_cell().lock();
    // Moves the keyframe receiver away, so it may run once at most and only before the loop state
    // takes the receiver. Both callers return right after it.
    auto fall_back = [&] {
        spawn_publish_capture(target, state, source, enc_w, enc_h, fps, std::move(keyframes));
    };
    auto enc = ports.open_encoder(device, source.width, source.height, enc_w, enc_h, fps, encoder_bitrate(*state));
    if (!enc) {
        const auto e = enc.error().message();
        log::warn(kPublishTarget, "Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック e={}", e);
        // A failed open on an Intel adapter is logged but not reported. The match is
        // case-sensitive, so "intel uhd" is still reported.
        if (adapter.find("Intel") == std::string::npos)
            report_hw_anomaly(fmt::format(
                "🚨 Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック\nGPU: {}\n入力 {}x{} → 出力 {}x{}@{}fps\n{}",
                adapter, source.width, source.height, enc_w, enc_h, fps, e));
        return fall_back();
    }
    log::info(kPublishTarget, "HW テクスチャエンコーダ初期化成功 encoder={} adapter={} probe={}", enc->name(), adapter,
              enc->open_report());
    set_env_info("送信", fmt::format("{} (HW ゼロコピー) {}x{}@{}fps ← {}", enc->name(), enc_w, enc_h, fps,
                                     enc->open_report()));
    if (enc->name() != "h264_amf") {
        // A working encoder is news, not an anomaly: it must not trigger the log upload.
        log::info(kPublishTarget, "✅ HW テクスチャエンコーダ採用: {}\nGPU: {}\nプローブ: {}\n入力 {}x{} → 出力 {}x{}@{}fps",
                  enc->name(), adapter, enc->open_report(), source.width, source.height, enc_w, enc_h, fps);
    }
    *state->session.encode_status.lock() = encode_status_text(enc_w, enc_h, encoder_bitrate(*state), true, enc->name(), alpha);
    // Mirrors the loop, which asks for no crop while alpha is set.
    state->session.source_crop_supported = !alpha;
    // A null device takes the same way out as a failed bind, so the loop can dereference its
    // device without checking.
    if (auto bound = device ? ports.bind_reader(*device) : std::unexpected(std::string("no video device")); !bound) {
        log::warn(kPublishTarget, "SpoutD3d::new_with_device 失敗 → CPU パスへフォールバック e={}", bound.error());
        report_hw_anomaly(
            fmt::format("🚨 SpoutD3d::new_with_device 失敗 → CPU パスへフォールバック\nGPU: {}\n{}", adapter, bound.error()));
        return fall_back();
    }
    auto [au_tx, au_rx] = SampleChannel::create();
    auto loop = std::make_shared<HwTextureLoop>(HwTextureLoop{std::move(keyframes), std::move(*enc), std::move(device),
                                                              ports, state, std::move(au_tx), source, std::move(adapter),
                                                              enc_w, enc_h, fps, alpha, generation,
                                                              RebuildMemo{}});
    spawn_forwarder(target, std::move(au_rx), fps, "publish 進行中(hw_texture)");
    // Drops the thread's own reference as soon as the loop ends instead of waiting for the
    // callable to be destroyed.
    auto th = base::spawn_thread("mirun-publish-hwtexture", [loop]() mutable {
        publish_hw_texture_loop(*loop);
        loop.reset();
    });
    // There is no fallback from here: the keyframe receiver has already moved into the loop state.
    if (!th) {
        log::error(kPublishTarget, "送信スレッドを起動できません e={}", th.error());
        return;
    }
    th->detach();
}

}  // namespace mirun::app::net
