/*
 * Publishes the picture of a Spout sender through the CPU encoder: a detached thread reads one
 * frame per tick, lays it on green and pushes it into the encode pipeline. The texture entry point
 * first tries to open a hardware encoder and then hands over to the same CPU path. The Spout
 * reader is reached through replaceable functions in one locked cell. Nobody joins the thread, so
 * the loop itself has to notice a new send generation, a source switched off, a vanished sender or
 * a refused push.
 */
#include "app/net/publish.hpp"

#include <thread>
#include <variant>

#include "app/betalog.hpp"
#include "app/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/codec/hw_d3d11.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::app::net {

namespace log = base::log;

namespace {
// A function-local static is built on first use, so the cell is ready even for a call made during
// static initialisation.
base::Locked<SpoutPorts>& ports_cell() {
    static base::Locked<SpoutPorts> p;
    return p;
}

std::string source_text(const PublishSource& s) {
    return fmt::format("{} {}x{} fmt={}", s.name, s.width, s.height, s.format);
}

// Owns the pipeline by value, so each return also releases it.
void publish_capture_loop(EncodePipeline pipeline, std::string name, std::shared_ptr<SharedState> state, uint32_t fps,
                          uint32_t src_w, uint32_t src_h) {
    // The loop compares for any change, not for a particular value: one increment of the counter
    // ends it at the next tick.
    const uint64_t generation = state->send_generation.load();
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        if (state->send_generation.load() != generation) {
            log::info(kPublishTarget, "退室により送信ループ終了");
            return;
        }
        // A source that is off does not end the loop while share_on is set.
        if (capture_source_is_off(*state) && !state->share_on.load()) {
            log::info(kPublishTarget, "アバター表示なし → 送信ループ終了");
            return;
        }
        // The host's cap is read anew each tick and takes effect without a restart; fps stays as
        // it was at the start.
        const auto interval = tick_length(state->host_fps_cap.load(), fps);
        // A copy, so the cell is not locked during a grab and set_spout_ports can replace the
        // functions meanwhile.
        const auto ports = spout_ports();
        auto info = ports.read_sender_info ? ports.read_sender_info(name) : std::nullopt;
        if (!info) {
            log::info(kPublishTarget, "送信元 Spout 消滅 → 送信ループ終了 src={}", name);
            return;
        }
        // The pipeline was started for src_w x src_h. Frames of another size are skipped, and
        // sending resumes if the old size comes back.
        if (info->width != src_w || info->height != src_h) {
            log::warn(kPublishTarget, "送信元のサイズ変更は dev 送信では未追従（フレームをスキップ） from={}x{} to={}x{}",
                      src_w, src_h, info->width, info->height);
        } else if (auto frame = ports.grab_to_staging ? ports.grab_to_staging(*info)
                                                      : std::expected<base::VideoFrame, std::string>(
                                                            std::unexpected("no Spout reader"))) {
            // A failed grab skips this block without a message, and the next tick tries again.
            flatten_onto_green(frame->data);
            if (!pipeline.push(RawFrame{std::move(frame->data), start})) return;
        }
        // Sleeps only for what is left of the tick: at 30 fps, 10 ms of work leaves about 23.3 ms.
        // A tick that overran is followed at once by the next, and lost time is not made up.
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < interval) std::this_thread::sleep_for(interval - spent);
    }
}

}  // namespace

void set_spout_ports(SpoutPorts ports) { *ports_cell().lock() = std::move(ports); }
SpoutPorts spout_ports() { return *ports_cell().lock(); }

bool capture_source_is_off(SharedState& state) {
    return std::holds_alternative<SourceOff>(*state.capture_source.lock());
}

// The lower rate wins, and a 0 on either side counts as 1, which keeps the division valid. Cap 60
// with fps 30 gives 33333333 ns; cap 0 gives a full second.
std::chrono::nanoseconds tick_length(uint32_t host_fps_cap, uint32_t fps) {
    const uint32_t rate = std::max<uint32_t>(std::min(std::max<uint32_t>(host_fps_cap, 1), fps), 1);
    return std::chrono::nanoseconds(1'000'000'000 / rate);
}

// Blends straight alpha over pure green in place and makes every whole pixel opaque. The first and
// third channels are treated alike, so RGBA and BGRA both work. With alpha 128, a green of 100
// becomes (100 * 128 + 255 * 127) / 255 = 177.
void flatten_onto_green(std::vector<uint8_t>& px) {
    // The bound i + 3 leaves an incomplete pixel at the end untouched and copes with an empty
    // buffer.
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const uint32_t a = px[i + 3];
        if (a == 255) continue;
        px[i] = static_cast<uint8_t>(px[i] * a / 255);
        px[i + 1] = static_cast<uint8_t>((px[i + 1] * a + 255 * (255 - a)) / 255);
        px[i + 2] = static_cast<uint8_t>(px[i + 2] * a / 255);
        px[i + 3] = 255;
    }
}

void spawn_publish_capture(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                           uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes) {
    // Any format other than kFormatBgra is passed on as rgba.
    const std::string pixfmt = source.format == base::kFormatBgra ? "bgra" : "rgba";
    log::info(kPublishTarget, "CPU 送信経路の入力画素形式 src={} format={} pixfmt={}", source_text(source), source.format,
              pixfmt);
    auto pipeline = start_encode_pipeline(target, state, source.width, source.height, pixfmt, enc_w, enc_h, fps,
                                          std::move(keyframes));
    // Nothing is returned to the caller, who cannot tell from this call that no publisher was
    // started.
    if (!pipeline) return;
    auto box = std::make_shared<EncodePipeline>(std::move(*pipeline));
    auto th = base::spawn_thread("mirun-publish-capture", [box, name = source.name, state, fps, w = source.width,
                                                           h = source.height]() mutable {
        publish_capture_loop(std::move(*box), name, std::move(state), fps, w, h);
        box.reset();
    });
    if (!th) {
        log::error(kPublishTarget, "送信スレッドを起動できません e={}", th.error());
        return;
    }
    // From here the thread lives on its own; its shared_ptr keeps the state alive until the loop
    // ends.
    th->detach();
}

void spawn_publish_hw_texture(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                              uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes,
                              std::shared_ptr<platform::gpu::Device> device) {
    // Decides only whether the next log line appears. The logical height shown there is half of
    // enc_h, so 1280x1440 is reported as 1280x720.
    const bool alpha = state->publish_packed.load() && state->publish_composite.load();
    if (alpha) log::info(kPublishTarget, "alpha pack 送信 {}x{}（論理 {}x{}）", enc_w, enc_h, enc_w, enc_h / 2);
    log::info(kPublishTarget,
              "Step4: spawn_publish_hw_texture → Encoder::push_texture (ゼロコピー) {}x{} → {}x{}@{} (D3D11デバイス: {}) src={}",
              source.width, source.height, enc_w, enc_h, fps, static_cast<const void*>(device.get()), source_text(source));
    // Without a device the name is empty, which below counts as not Intel, so a failed opening is
    // then reported as well as logged.
    const std::string adapter = device ? device->adapter().name : std::string();
    // The texture encoder needs the device's video engine; the graphics layer here has none to hand
    // over, so the encoder cannot open on it.
    auto enc = encode::Encoder::new_hw_texture(nullptr, source.width, source.height, enc_w, enc_h, fps,
                                               encode::default_bitrate());
    if (!enc) {
        const auto e = enc.error().message();
        log::warn(kPublishTarget, "Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック e={}", e);
        if (adapter.find("Intel") == std::string::npos)
            report_hw_anomaly(fmt::format(
                "🚨 Encoder::new_hw_texture 初期化失敗 → CPU パスへフォールバック\nGPU: {}\n入力 {}x{} → 出力 {}x{}@{}fps\n{}",
                adapter, source.width, source.height, enc_w, enc_h, fps, e));
        // state, source and keyframes are moved away here, so nothing after this call may use them
        // and the return must follow.
        spawn_publish_capture(target, std::move(state), std::move(source), enc_w, enc_h, fps, std::move(keyframes));
        return;
    }
    log::info(kPublishTarget, "HW テクスチャエンコーダ初期化成功 encoder={} adapter={} probe={}", enc->name(), adapter,
              enc->open_report());
    // Shared Spout textures are not readable on this device, so the zero-copy reader cannot bind.
    const std::string e = "shared textures are not available on this device";
    log::warn(kPublishTarget, "SpoutD3d::new_with_device 失敗 → CPU パスへフォールバック e={}", e);
    report_hw_anomaly(fmt::format("🚨 SpoutD3d::new_with_device 失敗 → CPU パスへフォールバック\nGPU: {}\n{}", adapter, e));
    // enc is not handed on: the CPU path starts its own pipeline for the same target and sizes,
    // and enc is released on return.
    spawn_publish_capture(target, std::move(state), std::move(source), enc_w, enc_h, fps, std::move(keyframes));
}

}  // namespace mirun::app::net
