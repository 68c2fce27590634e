// Decoder pipelines: hardware (textures), software in process, and an external ffmpeg child.
#include <charconv>
#include <map>
#include <type_traits>

#include "app/config/config.hpp"
#include "app/diag/anomaly.hpp"
#include "app/diag/environment.hpp"
#include "app/diag/stats.hpp"
#include "app/net/media/encode.hpp"
#include "app/net/media/picture_hand_over.hpp"
#include "app/net/media/picture_reduction.hpp"
#include "app/net/media/receive.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "encode/codec/gpu_video_device.hpp"
#include "encode/codec/hw_d3d11.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::app::net {

namespace log = base::log;
using AuChannel = base::Channel<AuBytes>;

namespace {

// The compositor's device; none without one, and then the software decoder takes over.
base::Locked<HwDecodeDeviceHook>& hw_hook() {
    static base::Locked<HwDecodeDeviceHook> h([](SharedState& s) -> std::shared_ptr<encode::hw::HwDevice> {
        std::shared_ptr<platform::gpu::Device> gpu = *s.compose.gpu_device.lock();
        return gpu ? encode::hw::video_device_for(gpu) : nullptr;
    });
    return h;
}

// Says which pipeline may write to a layer. The key pairs the address of the state with the layer
// name, so equally named layers of two states stay apart; the address is only compared and keeps
// no state alive. One mutex guards the counter and the map together.
struct GenerationTable {
    std::mutex mutex;
    // Shared by every layer and raised before use, so the first generation is 1 and no two
    // pipelines get the same number; the 0 a PipelineParts starts with matches no owner.
    uint64_t next = 0;
    std::map<std::pair<const SharedState*, std::string>, uint64_t> owners;
};
GenerationTable& generations() {
    static GenerationTable t;
    return t;
}

// Two things kept by one decode thread: `packed` is what the stream announced at its latest IDR,
// the other fields are what this pipeline last wrote to alpha_pack_recv, which spares taking that
// lock for each picture.
struct AlphaPackRecvState {
    uint32_t last_width = 0, last_height = 0;
    bool packed = false, known = false, last_packed = false;
};

void switch_to_packed(SharedState& s, const std::string& layer, AlphaPackRecvState& ap, uint32_t w, uint32_t h) {
    // `known` stays false until this pipeline has written once, so its first picture sets the mark
    // whatever an earlier pipeline left there. A new size writes again even though packing has not
    // changed.
    if (ap.known && ap.last_packed && ap.last_width == w && ap.last_height == h) return;
    (*s.compose.alpha_pack_recv.lock())[layer] = {w, h};
    ap.last_packed = true;
    ap.last_width = w;
    ap.last_height = h;
    ap.known = true;
    log::info(kReceiveTarget, "alpha pack 受信: 切替 layer={} pack=true w={} h={}", layer, w, h);
}

void switch_to_plain(SharedState& s, const std::string& layer, AlphaPackRecvState& ap) {
    // The first plain picture of a pipeline goes on to the erase, which clears a mark left by an
    // earlier pipeline of the same layer.
    if (ap.known && !ap.last_packed) return;
    // Copied out so the log line is written after the map is unlocked; it stays empty, and nothing
    // is logged, when the layer had no mark.
    std::optional<std::pair<uint32_t, uint32_t>> removed;
    {
        auto m = s.compose.alpha_pack_recv.lock();
        if (auto it = m->find(layer); it != m->end()) {
            removed = it->second;
            m->erase(it);
        }
    }
    ap.known = true;
    ap.last_packed = false;
    if (removed)
        log::info(kReceiveTarget, "alpha pack 受信: 切替 layer={} pack=false w={} h={}", layer, removed->first,
                  removed->second);
}

void drop_hw_texture_on_sw_switch(SharedState& s, const std::string& layer) {
    if (s.compose.decoded_textures.lock()->erase(layer) > 0)
        log::info(kReceiveTarget, "SW デコードへ切替 → 旧 HW テクスチャを破棄（固まり防止） layer_name={}", layer);
}

// Only a unit with an IDR can change `packed`; the units after it carry no message of their own
// and keep the last answer. An IDR with the SEI followed by 29 units without it makes 30 packed
// units, and the next IDR without it ends that unless `assume` is set.
void note_idr(ByteView au, AlphaPackRecvState& ap, bool assume) {
    if (encode::contains_idr(au)) ap.packed = assume || encode::has_alpha_pack_sei(au);
}

// One software picture into layer_frames with the alpha-pack mark around it; false when a newer
// pipeline owns the layer.
// `replaced` receives the storage of the picture the new one replaces, for the next decode.
bool store_sw_picture(SharedState& s, const std::string& layer, uint64_t gen, AlphaPackRecvState& ap,
                      encode::DecodedFrame& pic, std::vector<uint8_t>& replaced) {
    // The mark is set before a packed picture goes in and removed only after a plain one has
    // replaced it, so a packed picture never sits in the layer without its mark. Swapping the two
    // calls would let the alpha half be shown as picture.
    return store_if_current(s, layer, gen, [&] {
        // The record keeps the packed size the stream carries; an unpacked picture is told by
        // its own mark.
        if (ap.packed) switch_to_packed(s, layer, ap, pic.coded_width, pic.coded_height);
        auto& slot = (*s.compose.layer_frames.lock())[layer];
        // Has to come before the assignment below, which would otherwise release the old buffer
        // instead of leaving it for reuse.
        replaced = std::move(slot.data);
        slot = base::VideoFrame{std::move(pic.data), pic.width, pic.height, base::kFormatBgra, pic.unpacked};
        if (!ap.packed) switch_to_plain(s, layer, ap);
    });
}

template <class Tex>
void store_texture(SharedState& s, const std::string& layer, Tex&& tex) {
    using Cell = std::decay_t<decltype(*s.compose.decoded_textures.lock())>;
    // Where the map's value type cannot be built from the decoder's texture, the body compiles to
    // nothing and the call has no effect.
    if constexpr (std::is_constructible_v<typename Cell::mapped_type, Tex>)
        s.compose.decoded_textures.lock()->insert_or_assign(layer, std::forward<Tex>(tex));
}

// Accepts plain decimal digits with at most one leading plus, which from_chars itself would
// reject. "+12" gives 12; "", "-1", "12x" and a number too large for 64 bits give none. A given 0
// comes back as 0, which hw_decode_loop treats like none.
std::optional<uint64_t> kill_limit() {
    auto v = config::debug_hwdecode_kill_after();
    if (!v) return std::nullopt;
    std::string_view t = *v;
    if (!t.empty() && t.front() == '+') t.remove_prefix(1);
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size() || t.empty()) return std::nullopt;
    return n;
}

// What a decode thread needs after its starter has returned. The threads are detached, so the
// shared pointer keeps the state alive for them, and `counter` is the same object the caller holds
// in its DecodePipeline.
struct PipelineParts {
    std::shared_ptr<SharedState> state;
    std::string layer;
    uint64_t gen = 0;
    std::shared_ptr<std::atomic<uint64_t>> counter;
};

// Ends in one of two ways: recv yields nothing, once the sender is gone and the queue is drained,
// or a store is refused because the layer has passed to another generation.
void sw_decode_loop(PipelineParts p, AuChannel::Receiver rx, encode::Decoder dec) {
    auto& s = *p.state;
    AlphaPackRecvState ap;
    const bool assume = config::alpha_pack_assume_recv();
    uint64_t stored = 0;
    bool current = true;
    // Goes round between decoder and layer: handed to decode_sw as storage, then refilled by
    // store_sw_picture with the buffer the new picture displaced.
    std::vector<uint8_t> spare;
    PictureHandOver hand_over(s.compose.frames_taken);
    uint32_t colour_w = 0, colour_h = 0;  // the last picture's as coded, a packed one's colour half
    uint32_t reduced = 1;
    while (current) {
        auto b = rx.recv();
        if (!b) break;
        ByteView au(**b);
        note_idr(au, ap, assume);
        // Copied out of the map so the lock is not held while decoding; without an entry for the
        // layer it stays empty.
        std::optional<std::pair<float, float>> drawn;
        {
            auto sizes = s.compose.drawn_sizes.lock();
            if (auto it = sizes->find(p.layer); it != sizes->end()) drawn = it->second;
        }
        // Uses the size of the picture before, as this unit's size is known only after decoding
        // it. The first unit therefore passes 0x0, and a change of size takes effect one unit
        // late.
        const uint32_t reduce = picture_reduction(colour_w, colour_h, drawn);
        if (reduce != reduced) {
            log::info(kReceiveTarget, "receive: 表示サイズで変換 layer_name={} 1/{} ({}x{} → {:.0f}x{:.0f})", p.layer,
                      reduce, colour_w, colour_h, drawn ? drawn->first : 0.0f, drawn ? drawn->second : 0.0f);
            reduced = reduce;
        }
        for (auto& pic : dec.decode_sw(au, std::move(spare), ap.packed, reduce)) {
            const uint32_t w = pic.coded_width, h = pic.coded_height;
            // An unpacked picture was coded with colour and alpha stacked, so 1280x1440 as coded
            // counts as 1280x720 when compared with the drawn size.
            colour_w = w, colour_h = pic.unpacked ? h / 2 : h;
            hand_over.await_taken([&rx] { return rx.pending() > 0; });
            if (!store_sw_picture(s, p.layer, p.gen, ap, pic, spare)) {
                current = false;
                break;
            }
            hand_over.stored();
            // Raised only after the picture is in the layer, so whoever reads a count of n can
            // already find the nth picture or a later one there.
            p.counter->store(++stored);
            diag_record_frame_arrival(p.layer, w, h);
            // Waits for the first stored picture instead of the start of the thread, so the old
            // texture stays up until there is something to replace it.
            if (stored == 1) {
                log::info(kReceiveTarget, "receive: 最初のデコードフレーム(in-process) layer_name={} w={} h={}", p.layer, w, h);
                drop_hw_texture_on_sw_switch(s, p.layer);
            }
        }
    }
    log::info(kReceiveTarget, "receive パイプライン終了(in-process) layer_name={} frames={}", p.layer, stored);
}

// Feeds units to the hardware decoder and stores its textures; if that decoder yields nothing,
// this same thread carries on with a software decoder, under the same generation and counter.
void hw_decode_loop(PipelineParts p, AuChannel::Receiver rx, encode::Decoder hwdec) {
    auto& s = *p.state;
    AlphaPackRecvState ap;
    const bool assume = config::alpha_pack_assume_recv();
    const uint64_t limit = kill_limit().value_or(0);
    uint64_t au_seen = 0, kf_seen = 0, hw_stored = 0, total = 0;
    std::optional<encode::Decoder> fallback;
    std::vector<uint8_t> spare;
    bool fallback_tried = false;  // one attempt: a failing fallback must not repeat its report per unit
    bool running = true;
    while (running) {
        auto b = rx.recv();
        if (!b) break;
        ByteView au(**b);
        note_idr(au, ap, assume);
        ++au_seen;
        if (encode::contains_idr(au)) ++kf_seen;
        if (!fallback) {
            for (auto& t : hwdec.decode(au)) {
                if (!running) break;
                if (hw_stored == 0)
                    log::info(kReceiveTarget, "receive: 最初の HW デコードテクスチャ（ゼロコピー） layer_name={} w={} h={}",
                              p.layer, t.width, t.height);
                // The texture is moved into the map inside the callback, so its size is kept here
                // for the arrival record.
                const uint32_t tw = t.width, th = t.height;
                const bool ok = store_if_current(s, p.layer, p.gen, [&] {
                    if (ap.packed) switch_to_packed(s, p.layer, ap, t.width, t.height);
                    store_texture(s, p.layer, std::move(t));
                    if (!ap.packed) switch_to_plain(s, p.layer, ap);
                });
                if (!ok) {
                    running = false;
                    break;
                }
                ++hw_stored;
                p.counter->store(++total);
                diag_record_frame_arrival(p.layer, tw, th);
                // With a limit of 100 the thread ends right after the 100th stored texture; 0
                // means no limit.
                if (limit != 0 && hw_stored >= limit) {
                    log::warn(kReceiveTarget,
                              "MIRUN_DEBUG_HWDECODE_KILL_AFTER: HW デコードスレッドを意図的に終了（フリッカ再現） layer_name={} count={}",
                              p.layer, hw_stored);
                    running = false;
                }
            }
            if (!running) break;
            // Checked after the current unit has been decoded, so the 30th unit can still deliver
            // a texture and prevent the switch. A keyframe is required because a decoder that has
            // seen none has nothing to start from, and its silence proves nothing.
            if (hw_stored == 0 && kf_seen >= 1 && au_seen >= 30 && !fallback_tried) {
                fallback_tried = true;
                log::error(kReceiveTarget,
                           "HW デコードが 0 フレーム → 実行時 SW フォールバックへ切替（nvidia-send-not-received 対策B） "
                           "layer_name={} au_seen={} kf_seen={}",
                           p.layer, au_seen, kf_seen);
                set_env_info("受信", "SW（HW デコード 0 フレームで実行時切替）");
                report_hw_anomaly(fmt::format("🚨 HW デコード 0 フレーム（AU={} KF={}）→ SW フォールバック (layer: {})。"
                                              "送信側 nvenc 等の H264 を DXVA が復号できていない可能性。",
                                              au_seen, kf_seen, p.layer));
                auto d = encode::Decoder::create(nullptr, true);
                if (!d) {
                    log::error(kReceiveTarget, "SW フォールバックデコーダ生成失敗（受信映像なし継続） e={} layer_name={}",
                               d.error().message(), p.layer);
                } else {
                    // From here the hardware decoder gets no more units. The software one begins
                    // with the unit that caused the switch and has not seen those before it.
                    fallback = std::move(*d);
                }
            }
        }
        if (fallback) {
            // Unlike sw_decode_loop, passes no reduction for the drawn size and does not wait for
            // the previous picture to be taken.
            for (auto& pic : fallback->decode_sw(au, std::move(spare), ap.packed)) {
                const uint32_t w = pic.coded_width, h = pic.coded_height;
                if (!store_sw_picture(s, p.layer, p.gen, ap, pic, spare)) {
                    running = false;
                    break;
                }
                p.counter->store(++total);
                diag_record_frame_arrival(p.layer, w, h);
                // The switch happens only while no texture has been stored, so a total of 1 is the
                // first software picture.
                if (total == 1) drop_hw_texture_on_sw_switch(s, p.layer);
            }
        }
    }
    log::info(kReceiveTarget, "receive HW パイプライン終了（テクスチャは保持・次パイプラインが上書き） layer_name={} frames={}",
              p.layer, hw_stored);
}

// Runs the child with two detached threads, one writing units to its stdin and one reading raw
// pictures from its stdout. A single thread could block on a full pipe in one direction while the
// child waits on the other.
std::optional<DecodePipeline> start_external(std::shared_ptr<SharedState> state, const std::string& layer, uint32_t w,
                                             uint32_t h, AuBytes first) {
    const bool hwaccel = config::hwdecode_enabled();
    log::info(kReceiveTarget, "decode pipeline layer={} decoder={}", layer,
              hwaccel ? external_hwaccel_label() : std::string_view("SW"));
    const auto& program = ffmpeg_program();
    auto child = program ? ChildProcess::spawn(*program, ffmpeg_decoder_args(hwaccel))
                         : std::expected<std::shared_ptr<ChildProcess>, std::string>(std::unexpected("ffmpeg not found"));
    if (!child) {
        log::error(kReceiveTarget, "ffmpeg 起動失敗（PATH に ffmpeg があるか確認） e={}", child.error());
        return std::nullopt;
    }
    auto proc = *child;
    auto [tx, rx] = AuChannel::create();
    tx.send(std::move(first));
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    // Taken only once the child is running, so a failed spawn leaves the layer to the pipeline
    // that had it.
    PipelineParts parts{state, layer, begin_decode_generation(*state, layer), counter};
    auto rx_box = std::make_shared<AuChannel::Receiver>(std::move(rx));
    auto writer = base::spawn_thread("decode-feed", [proc, rx_box]() mutable {
        static constexpr uint8_t kAud[] = {0x00, 0x00, 0x00, 0x01, 0x09, 0xF0};
        while (auto b = rx_box->recv()) {
            // The delimiter lets the child finish the picture without waiting for the next unit.
            if (!proc->write_all((*b)->data(), (*b)->size()) || !proc->write_all(kAud, sizeof kAud)) break;
        }
        rx_box.reset();
        // The end of input makes the child output what it still holds and exit, which in turn ends
        // the reader's loop.
        proc->close_stdin();
    });
    auto reader = base::spawn_thread("decode-read", [proc, parts, w, h]() mutable {
        // The output has no framing and is cut into pictures by byte count alone, so w and h must
        // be the size the child puts out: 160x96 takes 61440 bytes. Widening before the
        // multiplication keeps large sizes from wrapping at 32 bits.
        const size_t size = size_t(w) * h * 4;
        std::vector<uint8_t> buf(size);
        uint64_t frames = 0;
        std::vector<uint8_t> replaced;
        while (size > 0 && proc->read_exact(buf.data(), size)) {
            if (frames == 0) {
                size_t nonzero = 0;
                for (auto v : buf) nonzero += v != 0;
                log::info(kReceiveTarget, "receive: 最初のデコードフレーム layer_name={} nonzero_pct={:.1f}", parts.layer,
                          double(nonzero) * 100.0 / double(size));
            }
            // The picture moves into the layer and the one it replaces takes the next read: no
            // fresh pages to fault in and no copy for each frame.
            const bool ok = store_if_current(*parts.state, parts.layer, parts.gen, [&] {
                auto& slot = (*parts.state->compose.layer_frames.lock())[parts.layer];
                replaced = std::move(slot.data);
                slot = base::VideoFrame{std::move(buf), w, h, base::kFormatBgra};
            });
            if (!ok) break;
            buf = std::move(replaced);
            // The displaced buffer is empty for a new layer and may have another size after an
            // earlier pipeline, while the next read fills exactly `size` bytes.
            buf.resize(size);
            parts.counter->store(++frames);
            diag_record_frame_arrival(parts.layer, w, h);
        }
        log::info(kReceiveTarget, "receive パイプライン終了 layer_name={} frames={}", parts.layer, frames);
        // Closed before waiting: after a refused store the child may still be blocked writing a
        // picture nobody will read, and the wait would then not return.
        proc->close_stdout();
        proc->wait();
    });
    if (writer) writer->detach();
    if (reader) reader->detach();
    if (!writer || !reader) {
        proc->close_stdin();
        log::error(kReceiveTarget, "ffmpeg 起動失敗（PATH に ffmpeg があるか確認） e={}",
                   !writer ? writer.error() : reader.error());
        return std::nullopt;
    }
    return DecodePipeline{std::move(tx), counter};
}

// The channel (holding the first unit), the counter and the decoder thread of a pipeline.
std::optional<DecodePipeline> launch_decoder(std::shared_ptr<SharedState> state, const std::string& layer,
                                             AuBytes first, encode::Decoder dec,
                                             void (*loop)(PipelineParts, AuChannel::Receiver, encode::Decoder)) {
    auto [tx, rx] = AuChannel::create();
    tx.send(std::move(first));
    auto counter = std::make_shared<std::atomic<uint64_t>>(0);
    // Taken on the calling thread, so the order of the calls decides who owns the layer, not which
    // thread happens to run first.
    PipelineParts parts{state, layer, begin_decode_generation(*state, layer), counter};
    auto dec_box = std::make_shared<encode::Decoder>(std::move(dec));
    auto rx_box = std::make_shared<AuChannel::Receiver>(std::move(rx));
    auto th = base::spawn_thread("mirun-decode " + layer, [parts, rx_box, dec_box, loop]() mutable {
        // The loop takes receiver and decoder by value, so both are moved out of their boxes and
        // destroyed when it returns.
        loop(parts, std::move(*rx_box), std::move(*dec_box));
        rx_box.reset();
        dec_box.reset();
    });
    if (!th) return std::nullopt;
    th->detach();
    return DecodePipeline{std::move(tx), counter};
}

}  // namespace

// Replaces the default lookup for pipelines started afterwards; those already running keep their
// device. An empty hook means no device, so decoding goes to software.
void set_hw_decode_device_hook(HwDecodeDeviceHook hook) { *hw_hook().lock() = std::move(hook); }

// The latest caller owns the layer. If 7 held it and this returns 8, the next store by 7 is
// refused and its thread ends.
uint64_t begin_decode_generation(SharedState& state, const std::string& layer) {
    auto& t = generations();
    std::lock_guard l(t.mutex);
    const uint64_t g = ++t.next;
    t.owners[{&state, layer}] = g;
    return g;
}

// With no owner left, every later store for the layer is refused until a new generation begins.
// Once this returns, no store is still in progress either, so the layer's pictures can be removed
// without one coming back.
void end_decode_generation(SharedState& state, const std::string& layer) {
    auto& t = generations();
    std::lock_guard l(t.mutex);
    t.owners.erase({&state, layer});
}

// The callback runs with the table locked, which makes check and store one step against a change
// of owner. It must not call the generation functions or this one again, as the mutex is not
// recursive. It takes the compose locks inside this one, so a caller holding such a lock must not
// enter here or begin or end a generation, or the two could deadlock.
bool store_if_current(SharedState& state, const std::string& layer, uint64_t generation,
                      const std::function<void()>& store) {
    auto& t = generations();
    std::lock_guard l(t.mutex);
    auto it = t.owners.find({&state, layer});
    if (it == t.owners.end() || it->second != generation) return false;
    store();
    return true;
}

std::optional<DecodePipeline> spawn_inproc_sw_decode(std::shared_ptr<SharedState> state, const std::string& layer,
                                                     AuBytes first) {
    auto dec = encode::Decoder::create(nullptr, true);
    if (!dec) {
        log::error(kReceiveTarget, "in-process デコーダ初期化失敗（受信無効） e={} layer_name={}", dec.error().message(),
                   layer);
        return std::nullopt;
    }
    log::info(kReceiveTarget, "decode pipeline (in-process) layer={} mode={}", layer,
              config::hwdecode_enabled() ? "SW(hw→段階2)" : "SW");
    set_env_info("受信", "SW (in-process)");
    auto p = launch_decoder(state, layer, std::move(first), std::move(*dec), sw_decode_loop);
    if (!p) log::error(kReceiveTarget, "in-process デコーダ初期化失敗（受信無効） e=thread layer_name={}", layer);
    return p;
}

// Hardware needs GPU, hardware decoding and the in-process codec all enabled and composition not
// on the CPU; otherwise the in-process setting picks between the software decoder and the ffmpeg
// child. Only the child needs width and height, as the in-process decoders report the size with
// each picture.
std::optional<DecodePipeline> start_decode_pipeline(std::shared_ptr<SharedState> state, const std::string& layer,
                                                    uint32_t width, uint32_t height, AuBytes first) {
    const bool inproc = config::inproc_codec_enabled();
    if (config::gpu_enabled() && config::hwdecode_enabled() && inproc && !state->compose.cpu_compose.load()) {
        // Copied so the hook runs without its lock held.
        HwDecodeDeviceHook hook = *hw_hook().lock();
        std::shared_ptr<encode::hw::HwDevice> device = hook ? hook(*state) : nullptr;
        if (!device) {
            log::warn(kReceiveTarget, "GPU 合成有効+HWDECODE有効だが gpu_device 未セット → SW フォールバック layer_name={}",
                      layer);
        } else {
            log::info(kReceiveTarget, "HW デコーダで使用する D3D11 デバイスアドレス: {} layer={}",
                      static_cast<const void*>(device.get()), layer);
            auto dec = encode::Decoder::new_hw(device, nullptr, true);
            if (!dec) {
                log::warn(kReceiveTarget, "HW デコーダ初期化失敗 → SW フォールバック e={} layer_name={}",
                          dec.error().message(), layer);
                report_hw_anomaly(fmt::format("🚨 HW デコーダ初期化失敗 → SW フォールバック (layer: {}): {}", layer,
                                              dec.error().message()));
                set_env_info("受信", "SW（HW デコーダ初期化失敗）");
                return spawn_inproc_sw_decode(state, layer, std::move(first));
            }
            log::info(kReceiveTarget, "decode pipeline (HW d3d11va → remote_textures, ゼロコピー) layer={}", layer);
            set_env_info("受信", "d3d11va (HW ゼロコピー)");
            return launch_decoder(state, layer, std::move(first), std::move(*dec), hw_decode_loop);
        }
    }
    // Also reached when hardware was wanted but no device was found.
    if (inproc) return spawn_inproc_sw_decode(state, layer, std::move(first));
    return start_external(state, layer, width, height, std::move(first));
}

}  // namespace mirun::app::net
