/*
 * Turns the access units of all remote peers into decoder input and keeps each peer's layer in
 * step with it. receive_task is the single loop: it hands each unit to on_access_unit, each
 * departure to on_peer_left, and runs check_decode_stall about twice a second. A peer's decoder
 * starts only on a keyframe whose size can be read; until then, and whenever decoding falls behind
 * or stops, keyframes are requested at a limited rate. The bookkeeping in ReceiveMaps belongs to
 * that loop and needs no lock, while layers and frame maps in SharedState are locked for each
 * access.
 */
#include "app/net/media/receive.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <random>
#include <unordered_map>

#include "app/compose/image_layers.hpp"
#include "app/config/config.hpp"
#include "app/diag/session_log.hpp"
#include "app/layers/canvas.hpp"
#include "app/layers/layer.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace log = base::log;
namespace asio = boost::asio;
using SessionTime = base::Clock::time_point;
using namespace std::chrono_literals;

namespace {

// Built on first use. Callers copy the hook out and release the lock before running it.
base::Locked<LayerAddedHook>& layer_added_hook() {
    static base::Locked<LayerAddedHook> h;
    return h;
}

// Two clocks are kept to tell a stuck decoder from a silent sender: last_au_at moves when a unit
// arrives, last_progress_at when the stored-picture count is seen to change. width and height are
// those of the keyframe that started the pipeline.
struct PeerDecodeState {
    DecodePipeline pipeline;
    SessionTime last_au_at;
    SessionTime last_progress_at;
    uint64_t seen_frames = 0;
    uint32_t width = 0, height = 0;
    // The decoder's queue was full: units are dropped up to the next keyframe it has room for.
    bool skip_to_keyframe = false;
};

// All maps are keyed by peer id. awaiting holds the time since when a peer has lacked a keyframe,
// and last_request holds the time of the latest request, which limits the rate.
struct ReceiveMaps {
    std::unordered_map<std::string, PeerDecodeState> pipelines;
    std::unordered_map<std::string, SessionTime> awaiting;
    std::unordered_map<std::string, SessionTime> last_request;
    // Peers whose last keyframe was refused as too large, with that size.
    std::unordered_map<std::string, std::pair<uint32_t, uint32_t>> refused;
};

// The first eight bytes of an id for the timeline, unless that would cut a character.
std::string short_id(const std::string& p) {
    // p[8] is the first byte that would be cut off. If it is a UTF-8 continuation byte, the cut
    // would split a character and the whole id is kept: seven ASCII letters followed by a two-byte
    // character stay nine bytes long.
    if (p.size() <= 8 || (static_cast<uint8_t>(p[8]) & 0xC0) == 0x80) return p;
    return p.substr(0, 8);
}

void push_timeline_text(SharedState& s, std::string text) { push_timeline(*s.diag.session_log.lock(), std::move(text)); }

// A peer's transparency arrives flattened onto green, so a new layer starts with both chroma
// switches on.
LayerState peer_layer(const std::string& layer, size_t n) {
    auto l = default_layer(LayerKind::peer, layer, n);
    l.chroma = true;
    l.chroma_auto = true;
    return l;
}

// Allows one request per peer per second, whatever the reason, so callers may ask on every unit or
// tick. A refused call is simply dropped; the awaiting entries make the periodic check ask again.
void request_recv_keyframe(const base::Channel<std::string>::Sender& tx, ReceiveMaps& m, const std::string& peer,
                           const char* reason) {
    if (!config::recv_keyframe_request_enabled()) return;
    const auto now = base::session_clock().now();
    if (auto it = m.last_request.find(peer); it != m.last_request.end()) {
        // A clock that has stepped back also counts as too soon.
        if (now < it->second || now - it->second < 1s) return;
    }
    m.last_request[peer] = now;
    log::info(kReceiveTarget, "受信復帰のためキーフレームを要求 peer_id={} reason={}", peer, reason);
    tx.send(peer);
}

// The keyframe that triggered the start is handed over as the decoder's first unit. If no decoder
// can be started, no entry is made, and the peer's next unit is treated like that of a new peer.
// Both times start at now, which gives the decoder a full grace period before it can count as
// stalled.
void start_pipeline(const std::shared_ptr<SharedState>& state, ReceiveMaps& m, const std::string& peer,
                    uint32_t w, uint32_t h, AuBytes b) {
    if (auto p = start_decode_pipeline(state, peer_layer_name(peer), w, h, std::move(b))) {
        const auto now = base::session_clock().now();
        m.pipelines.insert_or_assign(peer, PeerDecodeState{std::move(*p), now, now, 0, w, h});
    }
}

// A keyframe too large for any layer: its pipeline goes and nothing of the peer is decoded, and
// not asked for, until a keyframe of a usable size comes by itself.
bool refuse_oversized(SharedState& s, ReceiveMaps& m, const std::string& peer, std::pair<uint32_t, uint32_t> size) {
    // Read for each keyframe, so a changed canvas applies from the next one.
    const auto canvas = canvas_size();
    if (remote_size_allowed(size.first, size.second, canvas.width, canvas.height)) {
        m.refused.erase(peer);
        return false;
    }
    // Logged once per size; repeated keyframes of the same refused size stay quiet.
    if (auto it = m.refused.find(peer); it == m.refused.end() || it->second != size)
        log::warn(kReceiveTarget, "受信映像が大きすぎるため破棄 {}x{}（上限 {}x{}） peer={}", size.first, size.second,
                  canvas.width * kReceiveSizeFactor, canvas.height * 2 * kReceiveSizeFactor, peer);
    m.refused[peer] = size;
    // Without this the periodic check would keep asking for keyframes that would be refused again.
    m.awaiting.erase(peer);
    // Ending the generation keeps a decoder that is still draining from storing late pictures.
    if (m.pipelines.erase(peer) > 0) end_decode_generation(s, peer_layer_name(peer));
    return true;
}

// Into the peer's decoder queue, unless the decoder is that far behind: then everything up to
// the next keyframe it has room for is dropped, and that keyframe asked for.
void feed_decoder(ReceiveMaps& m, const base::Channel<std::string>::Sender& kf, const std::string& peer,
                  PeerDecodeState& s, AuBytes data, bool idr) {
    const size_t queued = s.pipeline.tx.pending();
    // A unit that is not a keyframe builds on pictures that were dropped, so it is useless until
    // the next keyframe.
    if (s.skip_to_keyframe && !idr) return;
    // Applies to keyframes too: with 60 units waiting, even a keyframe is dropped and another one
    // requested.
    if (queued >= kMaxQueuedAccessUnits) {
        // Only the unit that starts a skip is logged, not each one dropped after it.
        if (!s.skip_to_keyframe)
            log::warn(kReceiveTarget, "受信デコードが追いつかない → 次のキーフレームまで破棄 peer={} queued={}", peer, queued);
        s.skip_to_keyframe = true;
        request_recv_keyframe(kf, m, peer, "decode-queue-full");
        return;
    }
    // Reached only when the queue has room and either nothing was skipped or this is a keyframe,
    // so decoding can go on from here.
    s.skip_to_keyframe = false;
    // A failed send means the decoder no longer takes input. Erasing the entry destroys s, which
    // must not be touched after that.
    if (!s.pipeline.tx.send(std::move(data))) {
        log::warn(kReceiveTarget, "受信パイプライン終了 → キーフレームを要求して再生成 peer={}", peer);
        m.pipelines.erase(peer);
        request_recv_keyframe(kf, m, peer, "pipeline-dead");
        m.awaiting[peer] = base::session_clock().now();
    }
}

void on_access_unit(const std::shared_ptr<SharedState>& state, ReceiveMaps& m,
                    const base::Channel<std::string>::Sender& kf, ReceivedAccessUnit unit) {
    if (!unit.data) return;
    const auto& peer = unit.peer;
    const auto layer = peer_layer_name(peer);
    // A view into unit.data, used only before the data is moved on to a pipeline.
    const ByteView bytes(*unit.data);
    dump_received_au(layer, bytes);
    const bool idr = encode::contains_idr(bytes);
    // The size is read only from keyframes and can be missing even then. A keyframe without it
    // still goes to a running decoder but cannot start a new one.
    const auto sps_size = idr ? encode::parse_sps(bytes) : std::nullopt;
    if (sps_size && refuse_oversized(*state, m, peer, *sps_size)) return;
    // Units that follow a refused keyframe are dropped here, before they could reach the request
    // at the end.
    if (!idr && m.refused.contains(peer)) return;
    if (auto it = m.pipelines.find(peer); it != m.pipelines.end()) {
        auto& s = it->second;
        s.last_au_at = base::session_clock().now();
        if (sps_size && *sps_size != std::make_pair(s.width, s.height)) {
            log::info(kReceiveTarget, "解像度変更 {}x{} → {}x{}（パイプライン再生成） peer={}", s.width, s.height,
                      sps_size->first, sps_size->second, peer);
            // Invalidates s, so the log line above has to come first. The keyframe itself then
            // starts the new decoder.
            m.pipelines.erase(it);
            start_pipeline(state, m, peer, sps_size->first, sps_size->second, std::move(unit.data));
            m.awaiting.erase(peer);
            return;
        }
        feed_decoder(m, kf, peer, s, std::move(unit.data), idr);
        return;
    }
    if (idr) {
        const auto& size = sps_size;
        // Without a size neither the limit check nor the decoder setup is possible.
        if (!size) return;
        log::info(kReceiveTarget, "new remote video {}x{} → layer {} peer={}", size->first, size->second, layer, peer);
        push_timeline_text(*state, fmt::format("映像受信開始 {} {}x{}", short_id(peer), size->first, size->second));
        // The video replaces a still picture shown so far.
        remove_peer_layer(*state, peer);
        state->session.video_peers.lock()->insert(peer);
        bool pushed = false;
        {
            // The lock covers the lookup and the push together, and is released before the hook
            // runs so that the hook can take it.
            auto layers = state->layers.lock();
            // The layer outlives a decoder that was dropped and rebuilt. Keeping it preserves its
            // settings, and the hook runs only for a layer that was really added.
            if (std::none_of(layers->begin(), layers->end(), [&](const LayerState& l) { return l.name == layer; })) {
                layers->push_back(peer_layer(layer, layers->size()));
                pushed = true;
            }
        }
        if (pushed) {
            LayerAddedHook hook = *layer_added_hook().lock();
            if (hook) hook(*state, layer);
        }
        // Comes last, so the layer exists before its decoder can store a picture.
        start_pipeline(state, m, peer, size->first, size->second, std::move(unit.data));
        m.awaiting.erase(peer);
        return;
    }
    // try_emplace keeps the first time, so the 30 second limit counts from when the wait began and
    // not from the latest unit.
    m.awaiting.try_emplace(peer, base::session_clock().now());
    request_recv_keyframe(kf, m, peer, "await-keyframe");
}

// Forgets everything kept for the peer, so that the same id joining again starts from nothing.
void on_peer_left(SharedState& s, ReceiveMaps& m, const std::string& peer) {
    const auto layer = peer_layer_name(peer);
    m.awaiting.erase(peer);
    m.last_request.erase(peer);
    m.refused.erase(peer);
    s.session.video_peers.lock()->erase(peer);
    if (remove_peer_layer(s, peer)) log::info(kReceiveTarget, "peer image layer removed (peer left) peer_id={}", peer);
    const bool had_state = m.pipelines.erase(peer) > 0;
    // A departed peer's picture goes whether or not a decoder was still running for it; a
    // draining decoder can no longer store once its generation is gone.
    end_decode_generation(s, layer);
    // The generation has ended by now, so an erased picture cannot come back. Using |= runs every
    // erase, where || would stop at the first that found something; each lock is held only for its
    // own statement.
    bool removed = s.compose.layer_frames.lock()->erase(layer) > 0;
    removed |= s.compose.decoded_textures.lock()->erase(layer) > 0;
    removed |= s.compose.alpha_pack_recv.lock()->erase(layer) > 0;
    removed |= std::erase_if(*s.layers.lock(), [&](const LayerState& l) { return l.name == layer; }) > 0;
    if (had_state || removed) log::info(kReceiveTarget, "remote layer removed (peer left) peer_id={}", peer);
}

// First repeats the requests of peers without a usable decoder, then looks for decoders that get
// units but store no pictures.
void check_decode_stall(SharedState& s, const base::Channel<std::string>::Sender& kf, ReceiveMaps& m) {
    const auto now = base::session_clock().now();
    for (auto it = m.awaiting.begin(); it != m.awaiting.end();) {
        // A start time ahead of the clock counts as no waiting at all.
        const auto waited = now > it->second ? now - it->second : base::Clock::duration::zero();
        if (waited <= 30s) {
            request_recv_keyframe(kf, m, it->first, "await-keyframe");
            ++it;
        } else {
            // After 30 seconds the periodic asking stops; the peer's next unit that is not a
            // keyframe starts a new wait.
            it = m.awaiting.erase(it);
        }
    }
    // Peers are collected first because erasing from pipelines inside the loop would invalidate
    // its iterator.
    std::vector<std::string> rebuild;
    for (auto& [peer, st] : m.pipelines) {
        const uint64_t frames = st.pipeline.frames->load();
        if (frames != st.seen_frames) {
            st.seen_frames = frames;
            st.last_progress_at = now;
            continue;
        }
        // With no unit for over 3 seconds the sender is silent, and a missing picture says nothing
        // about the decoder.
        if (now - st.last_au_at > 3s) continue;
        const auto stall = now - st.last_progress_at;
        // With units still arriving, 2 seconds without a picture leads to a keyframe request, and
        // 6 seconds to dropping the decoder.
        if (stall > 5s) rebuild.push_back(peer);
        else if (stall > 1500ms) request_recv_keyframe(kf, m, peer, "decode-stalled");
    }
    for (const auto& peer : rebuild) {
        log::warn(kReceiveTarget, "AU は届いているがデコード出力が停止 → パイプライン再生成＋キーフレーム要求 peer_id={}", peer);
        push_timeline_text(s, "受信デコード停止を検知 → 復帰要求 " + short_id(peer));
        m.pipelines.erase(peer);
        request_recv_keyframe(kf, m, peer, "decode-stalled-rebuild");
        // The request above may have been refused by the one-second limit; this entry makes the
        // following ticks repeat it.
        m.awaiting[peer] = now;
    }
}

// Bytes written per layer since the process started; the size of a file already on disk is not
// counted.
base::Locked<std::unordered_map<std::string, uint64_t>>& recv_dump_sizes() {
    static base::Locked<std::unordered_map<std::string, uint64_t>> sizes;
    return sizes;
}

}  // namespace

// Widened to 64 bits so the products cannot wrap. For a 1920x1080 canvas the limits are 3840 wide
// and 4320 high, both still allowed.
bool remote_size_allowed(uint32_t width, uint32_t height, uint32_t canvas_width, uint32_t canvas_height) {
    return uint64_t(width) <= uint64_t(canvas_width) * kReceiveSizeFactor &&
           uint64_t(height) <= uint64_t(canvas_height) * 2 * kReceiveSizeFactor;
}

void set_layer_added_hook(LayerAddedHook hook) { *layer_added_hook().lock() = std::move(hook); }

// Keeps ASCII letters and digits and turns every other UTF-8 character into one underscore, so a
// colon or a three-byte character each gives a single "_". Different names can give the same
// result: "a:b" and "a_b" both become "a_b".
std::string sanitize_file_component(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out += char(c);
        } else if ((c & 0xC0) != 0x80) {
            out += '_';  // one per character: continuation bytes add nothing
        }
    }
    return out;
}

void dump_received_au(const std::string& layer, ByteView bytes) {
    auto v = config::dump_recv();
    // Unset, empty or "0" turns the dump off, "1" writes to the temporary folder, and any other
    // value is taken as the folder.
    if (!v || v->empty() || *v == "0") return;
    // Held to the end of the function, so the count and the appended bytes stay in step across
    // threads.
    auto sizes = recv_dump_sizes().lock();
    auto& count = (*sizes)[layer];
    // Tested before writing, so a file can pass 8 MiB by part of one unit, and units are never
    // cut.
    if (count >= (8u << 20)) return;
    const std::filesystem::path folder = *v == "1" ? std::filesystem::temp_directory_path() : std::filesystem::path(*v);
    const auto path = folder / ("mirun-recv-" + sanitize_file_component(layer) + ".h264");
    std::ofstream out(path, std::ios::binary | std::ios::app);
    if (!out) {
        log::warn(kReceiveTarget, "MIRUN_DUMP_RECV: ファイルを開けません e={} path={}", std::strerror(errno), path.string());
        return;
    }
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    out.close();
    // A failed write is not counted, so the next unit tries again.
    if (!out) return;
    const bool first = count == 0;
    count += bytes.size();
    if (first) log::warn(kReceiveTarget, "MIRUN_DUMP_RECV: 受信 AU の捕獲を開始（8MB上限） layer_name={} path={}", layer, path.string());
}

asio::awaitable<void> receive_task(std::shared_ptr<SharedState> state,
                                   base::Channel<ReceivedAccessUnit>::Receiver access_units,
                                   base::Channel<std::string>::Receiver peer_left,
                                   base::Channel<std::string>::Sender keyframe_requests) {
    using namespace asio::experimental::awaitable_operators;
    using Wake = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto ex = co_await asio::this_coro::executor;
    // Room for one wake-up is enough: it only means "look again", and further pokes merge into it.
    // One sent between the checks and the wait stays stored, so it is not lost.
    auto wake = std::make_shared<Wake>(ex, 1);
    // The channels keep the callback, and a weak pointer lets a poke after this task has ended do
    // nothing.
    std::weak_ptr<Wake> weak = wake;
    auto poke = [weak] {
        if (auto w = weak.lock()) w->try_send(boost::system::error_code{});
    };
    access_units.set_notify(poke);
    peer_left.set_notify(poke);

    ReceiveMaps maps;
    // In the coroutine frame, not thread_local: resumed on another worker, the frame would keep
    // using a copy whose initialiser never ran there, whose all-zero state yields only zeros and
    // traps the branch pick below in an endless loop that starves the whole strand.
    std::mt19937 rng{std::random_device{}()};
    // The first tick is due at once.
    auto next_tick = base::session_clock().now();
    asio::steady_timer timer(ex);
    for (;;) {
        enum Branch { tick, left, unit };
        std::vector<Branch> ready;
        if (base::session_clock().now() >= next_tick) ready.push_back(tick);
        // A closed channel counts as ready, so that its branch runs, receives nothing and ends the
        // task.
        if (peer_left.pending() > 0 || peer_left.is_finished()) ready.push_back(left);
        if (access_units.pending() > 0 || access_units.is_finished()) ready.push_back(unit);
        if (ready.empty()) {
            // Ticks are scheduled on the session clock while the timer runs in real time, so the
            // gap is converted, and a negative one becomes zero.
            const auto wait = base::session_clock().to_real(next_tick - base::session_clock().now());
            timer.expires_after(std::max(wait, base::Clock::duration::zero()));
            boost::system::error_code ec1, ec2;
            // Whichever finishes first cancels the other. The error codes absorb that
            // cancellation, which would otherwise be thrown.
            co_await (timer.async_wait(asio::redirect_error(asio::use_awaitable, ec1)) ||
                      wake->async_receive(asio::redirect_error(asio::use_awaitable, ec2)));
            continue;
        }
        // A random pick among the ready branches, one item per turn, keeps a steady flow of units
        // from starving ticks and departures.
        switch (ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(rng)]) {
            case tick: {
                check_decode_stall(*state, keyframe_requests, maps);
                const auto now = base::session_clock().now();
                next_tick += 500ms;
                // A tick due at 0 ms and handled at 700 ms would next be due at 500, already past,
                // so it moves to 1200. Handled at 200 ms, it stays at 500.
                if (next_tick <= now) next_tick = now + 500ms;  // missed ticks are skipped
                break;
            }
            case left: {
                auto p = peer_left.try_recv();
                if (!p) co_return;
                on_peer_left(*state, maps, *p);
                break;
            }
            case unit: {
                auto u = access_units.try_recv();
                if (!u) co_return;
                on_access_unit(state, maps, keyframe_requests, std::move(*u));
                break;
            }
        }
    }
}

}  // namespace mirun::app::net
