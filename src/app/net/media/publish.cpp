#include "app/net/media/publish.hpp"

#include <emmintrin.h>

#include <limits>
#include <thread>
#include <variant>

#include "app/layers/canvas.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "capture/spout.hpp"

namespace mirun::app::net {

namespace log = base::log;

namespace {
// The largest picture the publisher sends from: the largest canvas packed, twice its height. The
// bound for a layer is smaller and would refuse the program's own send composite.
constexpr capture::PictureBound kPublishBound{kMaxCanvasSize.width, 2 * kMaxCanvasSize.height};

base::Locked<SpoutPorts>& ports_cell() {
    static base::Locked<SpoutPorts> p(capture_spout_ports());
    return p;
}

PublishSource from_capture(const capture::SpoutSenderInfo& i) {
    return PublishSource{i.name, i.width, i.height, i.format, i.share_handle};
}

std::string source_text(const PublishSource& s) {
    return fmt::format("{} {}x{} fmt={}", s.name, s.width, s.height, s.format);
}

PublishSource composite_source(const SendFrame& f) {
    return PublishSource{spout_local_name(), f.width, f.packed ? 2 * f.height : f.height, base::kFormatBgra, 0};
}

// Whether the send goes on: the ends every publisher of a source states.
bool still_sending(SharedState& state, uint64_t generation) {
    if (state.session.send_generation.load() != generation) {
        log::info(kPublishTarget, "退室により送信ループ終了");
        return false;
    }
    if (capture_source_is_off(state) && !state.capture.share_on.load()) {
        log::info(kPublishTarget, "アバター表示なし → 送信ループ終了");
        return false;
    }
    return true;
}

void warn_resized(uint32_t src_w, uint32_t src_h, const PublishSource& now) {
    log::warn(kPublishTarget, "送信元のサイズ変更は dev 送信では未追従（フレームをスキップ） from={}x{} to={}x{}", src_w,
              src_h, now.width, now.height);
}

// The own send composite handed over in memory: each frame as the compositor puts it, so it is
// neither copied nor waited for; at most the tick length's rate, and when no frame came for two
// ticks, the last one again, as a sender that keeps its picture is read again.
void publish_composite_loop(EncodePipeline pipeline, std::shared_ptr<SharedState> state, uint64_t generation,
                            uint32_t fps, uint32_t src_w, uint32_t src_h) {
    const auto& frames = state->compose.send_frames;
    uint64_t seq = 0;
    FrameThinner thinner;
    for (;;) {
        if (!still_sending(*state, generation)) return;
        const auto interval = tick_length(state->layout.host_fps_cap.load(), fps);
        auto frame = frames.latest();
        if (!frame) {
            log::info(kPublishTarget, "送信元 Spout 消滅 → 送信ループ終了 src={}", spout_local_name());
            return;
        }
        if (const auto now = composite_source(*frame); now.width != src_w || now.height != src_h) {
            warn_resized(src_w, src_h, now);
            std::this_thread::sleep_for(interval);
            continue;
        }
        frame = frames.wait_newer(seq, std::chrono::steady_clock::now() + 2 * interval);
        // Closed meanwhile: the composite is being made again, or gone, which the next turn tells.
        if (!frame) continue;
        seq = frame->seq;
        if (const auto now = composite_source(*frame); !frame->pixels || now.width != src_w || now.height != src_h) continue;
        // The compositor may tick faster than the send rate: frames are let through by the time
        // each has earned, so jitter between two equal rates drops none.
        const auto at = std::chrono::steady_clock::now();
        const double rate = 1e9 / static_cast<double>(interval.count());
        if (!thinner.admit(at, rate, std::numeric_limits<double>::infinity())) continue;
        if (!pipeline.push(RawFrame{{}, at, frame->pixels, frame->packed, frame->change})) return;
    }
}

void publish_capture_loop(EncodePipeline pipeline, std::string name, std::shared_ptr<SharedState> state,
                          uint64_t generation, uint32_t fps, uint32_t src_w, uint32_t src_h) {
    bool unreadable = false;
    for (;;) {
        const auto start = std::chrono::steady_clock::now();
        if (!still_sending(*state, generation)) return;
        const auto interval = tick_length(state->layout.host_fps_cap.load(), fps);
        const auto ports = spout_ports();
        auto info = ports.read_sender_info ? ports.read_sender_info(name) : std::nullopt;
        if (!info) {
            log::info(kPublishTarget, "送信元 Spout 消滅 → 送信ループ終了 src={}", name);
            return;
        }
        if (info->width != src_w || info->height != src_h) {
            warn_resized(src_w, src_h, *info);
        } else if (auto frame = ports.grab_to_staging ? ports.grab_to_staging(*info, pipeline.take_spare())
                                                      : std::expected<base::VideoFrame, std::string>(
                                                            std::unexpected("no Spout reader"))) {
            flatten_onto_green(frame->data);
            if (!pipeline.push(RawFrame{std::move(frame->data), start})) return;
            unreadable = false;
        } else if (!unreadable) {
            // Said once per run of failures: every frame of it is skipped.
            log::warn(kPublishTarget, "publish: the source cannot be read, frames skipped src={} e={}", name,
                      frame.error());
            unreadable = true;
        }
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent < interval) std::this_thread::sleep_for(interval - spent);
    }
}

}  // namespace

std::optional<PublishSource> own_composite_info(SharedState& state) {
    if (auto f = state.compose.send_frames.latest()) return composite_source(*f);
    const auto ports = spout_ports();
    return ports.read_sender_info ? ports.read_sender_info(spout_local_name()) : std::nullopt;
}

SpoutPorts capture_spout_ports() {
    SpoutPorts p;
    p.read_sender_info = [](const std::string& name) -> std::optional<PublishSource> {
        auto info = capture::read_sender_info(name);
        return info ? std::optional(from_capture(*info)) : std::nullopt;
    };
    p.list_spout_senders = [] { return capture::list_spout_senders(); };
    p.active_sender_name = []() -> std::optional<std::string> {
        auto block = capture::read_shared_memory_block(capture::kActiveSenderBlock, capture::kSenderSlotBytes);
        return block ? capture::sender_name_from_bytes(*block) : std::nullopt;
    };
    p.grab_to_staging = [](const PublishSource& s, std::vector<uint8_t> buffer) {
        return capture::grab_to_staging(capture::SpoutSenderInfo{s.name, s.width, s.height, s.format, s.share_handle},
                                        std::move(buffer), kPublishBound);
    };
    return p;
}

void set_spout_ports(SpoutPorts ports) { *ports_cell().lock() = std::move(ports); }
SpoutPorts spout_ports() { return *ports_cell().lock(); }

bool capture_source_is_off(SharedState& state) {
    return std::holds_alternative<SourceOff>(*state.capture.capture_source.lock());
}

std::chrono::nanoseconds tick_length(uint32_t host_fps_cap, uint32_t fps) {
    const uint32_t rate = std::max<uint32_t>(std::min(std::max<uint32_t>(host_fps_cap, 1), fps), 1);
    return std::chrono::nanoseconds(1'000'000'000 / rate);
}

void flatten_onto_green(std::vector<uint8_t>& px) {
    auto flatten = [&](size_t from, size_t to) {
        for (size_t i = from; i + 3 < to; i += 4) {
            const uint32_t a = px[i + 3];
            if (a == 255) continue;
            px[i] = static_cast<uint8_t>(px[i] * a / 255);
            px[i + 1] = static_cast<uint8_t>((px[i + 1] * a + 255 * (255 - a)) / 255);
            px[i + 2] = static_cast<uint8_t>(px[i + 2] * a / 255);
            px[i + 3] = 255;
        }
    };
    // Most frames are opaque nearly throughout (a packed frame wholly): four opaque pixels are
    // passed over at once.
    const __m128i opaque = _mm_set1_epi32(static_cast<int>(0xff000000u));
    size_t i = 0;
    for (; i + 16 <= px.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(px.data() + i));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, opaque), opaque)) != 0xffff) flatten(i, i + 16);
    }
    flatten(i, px.size());
}

void spawn_publish_capture(const SendTarget& target, std::shared_ptr<SharedState> state, PublishSource source,
                           uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes) {
    const std::string pixfmt = source.format == base::kFormatBgra ? "bgra" : "rgba";
    log::info(kPublishTarget, "CPU 送信経路の入力画素形式 src={} format={} pixfmt={}", source_text(source), source.format,
              pixfmt);
    // Taken now: a restart right after this call must still end the thread, however late it runs.
    const uint64_t generation = state->session.send_generation.load();
    auto pipeline = start_encode_pipeline(target, state, source.width, source.height, pixfmt, enc_w, enc_h, fps,
                                          std::move(keyframes));
    if (!pipeline) return;
    auto box = std::make_shared<EncodePipeline>(std::move(*pipeline));
    // The CPU path's own composite is in this process's memory; the GPU path's is its Spout sender.
    const bool in_memory = source.name == spout_local_name() && state->compose.send_frames.latest();
    auto th = base::spawn_thread("mirun-publish-capture", [box, name = source.name, state, generation, fps, in_memory,
                                                           w = source.width, h = source.height]() mutable {
        if (in_memory) publish_composite_loop(std::move(*box), std::move(state), generation, fps, w, h);
        else publish_capture_loop(std::move(*box), name, std::move(state), generation, fps, w, h);
        box.reset();
    });
    if (!th) {
        log::error(kPublishTarget, "送信スレッドを起動できません e={}", th.error());
        return;
    }
    th->detach();
}

}  // namespace mirun::app::net
