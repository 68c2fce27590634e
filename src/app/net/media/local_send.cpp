/*
 * Decides what this side sends to a room and starts the pipeline for it. start_local_send serves
 * the debug patterns first, then awaits choose_local_source, which polls for the own composite or
 * a Spout sender that is already a layer. A found source is sized, its packing noted in the
 * session state, and start_send_pipeline hands it to the GPU or CPU path. If nothing turns up but
 * a composite may still come, a detached coroutine goes on waiting until there is material or the
 * session's send generation changes.
 */
#include "app/net/media/local_send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cmath>

#include "app/compose/alpha_pack.hpp"
#include "app/config/config.hpp"
#include "app/layers/layer.hpp"
#include "app/net/media/publish_synthetic.hpp"
#include "app/net/session/clock_asio.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::net {

namespace log = base::log;
using namespace std::chrono_literals;

namespace {
// Built on first use, so hooks can be set from another static initializer whatever the order of
// construction.
base::Locked<LocalSendHooks>& hooks_cell() {
    static base::Locked<LocalSendHooks> h;
    return h;
}

std::string src_text(const PublishSource& s) { return fmt::format("{} {}x{}", s.name, s.width, s.height); }

// Sharing counts as well as the setting, and it can be switched while a source is awaited, so
// callers ask again on each turn instead of keeping the answer.
bool composite_mode(SharedState& s) { return config::composite_send_enabled() || s.capture.share_on.load(); }

// A port that is not set reads as a sender that cannot be found.
std::optional<PublishSource> read_info(const std::string& name) {
    auto p = spout_ports();
    return p.read_sender_info ? p.read_sender_info(name) : std::nullopt;
}

std::vector<std::string> layer_names(SharedState& s) {
    std::vector<std::string> names;
    for (auto& l : *s.layers.lock()) names.push_back(l.name);
    return names;
}

// Clamps before the cast, as a double outside the range of uint32_t has no defined conversion. The
// result is made even, 853 giving 852, and is at least 2, so a side of 0 still yields a size.
uint32_t scaled_side(double v) {
    double r = std::round(v);  // half away from zero
    r = std::clamp(r, 0.0, 4294967295.0);
    uint32_t n = static_cast<uint32_t>(r) & ~1u;
    return n < 3 ? 2 : n;
}

// Has to run before start_send_pipeline: publish_packed must already tell the mode of the stream
// that starts, and alpha_pack_mismatch compares the compositor with it later.
PublishSize size_and_mark(SharedState& s, const PublishSource& src) {
    auto size = publish_size(src, canvas_size(), spout_local_name());
    s.session.publish_packed = size.packed;
    return size;
}

}  // namespace

void set_local_send_hooks(LocalSendHooks hooks) { *hooks_cell().lock() = std::move(hooks); }

bool alpha_pack_mismatch(SharedState& state) {
    decide_alpha_pack(state);
    // Compared with the mode the compositor applied, not the decision: a packing composite that
    // could not be made stays plain, and restarting towards it would never settle.
    return state.session.publishing.load() && state.compose.send_composite_packed.load() != state.session.publish_packed.load();
}

// Fits the picture into 1280 x 720 without enlarging it. A 1920 x 2160 sender under the local name
// on a 1920 x 1080 canvas is packed: its logical height is 1080, the scale 2/3, so it is published
// as 1280 x 720 and encoded as 1280 x 1440. A side of 0 gives an infinite scale, which the cap at
// 1 brings back.
PublishSize publish_size(const PublishSource& src, CanvasSize canvas, const std::string& local_name) {
    PublishSize out;
    // Name and exact size both have to match, so a foreign sender that is merely twice as tall
    // stays plain. The product is taken in 64 bits so that doubling the height cannot wrap.
    out.packed = src.name == local_name && src.width == canvas.width && uint64_t(src.height) == 2ull * canvas.height;
    const uint32_t h = out.packed ? src.height / 2 : src.height;
    double scale = std::min(1280.0 / src.width, 720.0 / h);
    if (std::isnan(scale)) scale = 1280.0 / src.width;
    scale = std::min(scale, 1.0);
    out.pub_w = scaled_side(src.width * scale);
    out.pub_h = scaled_side(h * scale);
    out.enc_w = out.pub_w;
    out.enc_h = out.packed ? out.pub_h * 2 : out.pub_h;
    return out;
}

bool is_sharing_game_screen(SharedState& state) {
    auto layers = state.layers.lock();
    return has_layer_of_kind(*layers, LayerKind::game_screen);
}

// The first sender in list order that is a layer wins. One whose details cannot be read is passed
// over, not treated as the end of the search.
std::optional<PublishSource> next_spout_source_name(const std::vector<std::string>& senders,
                                                    const std::vector<std::string>& layers) {
    for (const auto& name : senders) {
        if (is_own_spout_sender(name)) continue;
        if (std::find(layers.begin(), layers.end(), name) == layers.end()) continue;
        if (auto info = read_info(name)) return info;
    }
    return std::nullopt;
}

// Prefers the active sender, under the same conditions as the others: not one of our own, already
// a layer, and readable. If it fails one of them the whole list is tried.
std::optional<PublishSource> pick_spout_source(SharedState& state) {
    const auto names = layer_names(state);
    const auto ports = spout_ports();
    if (auto active = ports.active_sender_name ? ports.active_sender_name() : std::nullopt) {
        if (!is_own_spout_sender(*active) && !names.empty() &&
            std::find(names.begin(), names.end(), *active) != names.end()) {
            if (auto info = read_info(*active)) return info;
        }
    }
    return next_spout_source_name(ports.list_spout_senders ? ports.list_spout_senders() : std::vector<std::string>{},
                                  names);
}

namespace {

// The wait for material: 30 polls 500 ms apart, 15 s in all.
constexpr int kPolls = 30;
constexpr auto kPollInterval = 500ms;
// Between polls, how often the source a poll would take at once is looked for: a composite that
// gets its material just after a poll would otherwise wait out the rest of the interval. Not
// before the time-out, which takes only a legacy source, as it always did.
constexpr auto kBetweenPolls = 25ms;

// What a poll takes without counting polls: the own composite with material, or outside
// composite mode a legacy source. Nothing otherwise.
std::optional<PublishSource> ready_source(SharedState& s, bool waiting_logged) {
    if (!composite_mode(s)) return pick_spout_source(s);
    auto own = own_composite_info(s);
    const uint32_t layers = s.compose.send_layer_count.load();
    // A composite can be published with no layers in it. It does not count as ready then, because
    // sending it would show the room a plain green picture.
    if (!own || layers == 0) return std::nullopt;
    if (waiting_logged) log::info(kLocalSendTarget, "配信合成: 素材が乗った → 送信開始 layers={}", layers);
    return own;
}

// Sleeps until the next poll, or less when a source becomes ready meanwhile.
boost::asio::awaitable<std::optional<PublishSource>> until_next_poll(SharedState& s, bool waiting_logged) {
    // The end is fixed once and the last sleep cut to fit, so the looks in between, about 20 at 25
    // ms, do not stretch the interval.
    const auto poll_at = base::session_clock().now() + kPollInterval;
    for (auto now = base::session_clock().now(); now < poll_at; now = base::session_clock().now()) {
        co_await sleep_for(std::min<base::Clock::duration>(kBetweenPolls, poll_at - now));
        if (auto ready = ready_source(s, waiting_logged)) co_return ready;
    }
    co_return std::nullopt;
}

}  // namespace

// The answer depends on how far the wait has come. Poll k starts about k x 500 ms in: from k = 2,
// 1 s, an active composite without layers ends the wait, and from k = 8, 4 s, an inactive one
// gives way to a legacy source. An empty result means that nothing is sent for now.
boost::asio::awaitable<std::optional<PublishSource>> choose_local_source(std::shared_ptr<SharedState> state) {
    // The helpers take a plain reference across their suspensions. That holds because this
    // coroutine keeps the shared_ptr in its frame while it awaits them.
    auto& s = *state;
    // With the capture source off, only a shared game screen justifies sending, and then only
    // through the composite. A legacy source is not considered, and there is no wait.
    if (capture_source_is_off(s)) {
        if (s.capture.share_on.load() && is_sharing_game_screen(s)) {
            if (auto info = own_composite_info(s)) {
                log::info(kLocalSendTarget, "アバター表示なし・ゲーム画面共有中 → 合成のみ送信");
                co_return info;
            }
        }
        log::info(kLocalSendTarget, "アバター表示なし → 送信しない（受信専用）");
        co_return std::nullopt;
    }
    bool waiting_logged = false;
    for (int k = 0; k < kPolls; ++k) {
        if (auto ready = ready_source(s, waiting_logged)) co_return ready;
        if (composite_mode(s)) {
            auto own = own_composite_info(s);
            if (own) {
                if (!waiting_logged) {
                    log::info(kLocalSendTarget, "配信合成: 素材待ち（Mirun Local 公開済み・layers=0 → 純緑 publish を抑止）");
                    waiting_logged = true;
                }
                // Giving up this early costs little: start_local_send leaves a deferred send
                // behind, which begins once a layer appears.
                if (k >= 2 && s.compose.send_composite_active.load()) {
                    log::info(kLocalSendTarget, "配信合成: 素材なし → 待たずに入室（後から乗れば遅延送信）");
                    co_return std::nullopt;
                }
            }
            if (k >= 8 && !s.compose.send_composite_active.load()) {
                if (auto legacy = pick_spout_source(s)) {
                    log::warn(kLocalSendTarget, "配信合成が立たない環境 → legacy ソースで送信（可視レイヤー限定） src={}",
                              src_text(*legacy));
                    co_return legacy;
                }
            }
        }
        if (k + 1 == kPolls) co_await sleep_for(kPollInterval);
        else if (auto ready = co_await until_next_poll(s, waiting_logged)) co_return ready;
    }
    if (auto legacy = pick_spout_source(s)) {
        log::warn(kLocalSendTarget, "配信合成: 素材待ちタイムアウト → legacy ソースで送信 src={}", src_text(*legacy));
        co_return legacy;
    }
    if (waiting_logged) log::info(kLocalSendTarget, "配信合成: 素材無し → 受信専用で参加（純緑 publish しない）");
    co_return std::nullopt;
}

// Expects publish_packed to be set already. It marks the session as publishing, records which
// layer stands for the own picture and passes the keyframe receiver on to exactly one capture
// path.
void start_send_pipeline(const SendTarget& target, std::shared_ptr<SharedState> state, const PublishSource& source,
                         uint32_t enc_w, uint32_t enc_h, uint32_t fps, KeyframeReceiver keyframes) {
    auto& s = *state;
    log::info(kLocalSendTarget, "publish local source {}x{} → encode {}x{}@{} src={}", source.width, source.height, enc_w,
              enc_h, fps, src_text(source));
    s.session.publish_composite = source.name == spout_local_name();
    s.session.publishing = true;
    // Works on a copy, so the hooks run without their lock held and may be replaced meanwhile.
    const LocalSendHooks hooks = *hooks_cell().lock();
    std::string own = source.name;
    // In composite mode the source may be the composite itself, whose name does not tell which
    // layer holds the own picture. The hook is asked first, then the legacy choice, and failing
    // both the source's name stays.
    if (composite_mode(s)) {
        std::optional<std::string> found;
        if (hooks.find_local_source_layer) {
            // The guard ends with this block on purpose: pick_spout_source below takes the same
            // lock again.
            auto layers = s.layers.lock();
            found = hooks.find_local_source_layer(*layers);
        }
        if (found) own = *found;
        else if (auto legacy = pick_spout_source(s)) own = legacy->name;
    }
    *s.capture.own_layer_name.lock() = own;
    if (hooks.restore_own_layer_place) hooks.restore_own_layer_place(s, own);
    if (config::gpu_enabled() && config::hwencode_enabled() && !s.compose.cpu_compose.load()) {
        // Copying the shared_ptr keeps the device alive for the call even if the state drops it
        // meanwhile.
        std::shared_ptr<platform::gpu::Device> device = *s.compose.gpu_device.lock();
        if (device) {
            spawn_publish_hw_texture(target, state, source, enc_w, enc_h, fps, std::move(keyframes), device);
            return;
        }
        log::warn(kLocalSendTarget, "HW テクスチャ送信（既定 ON）だが gpu_device 未セット → CPU パスにフォールバック");
    }
    spawn_publish_capture(target, state, source, enc_w, enc_h, fps, std::move(keyframes));
}

namespace {

// Waits without a time limit for a composite that has material, then starts the send. It reports
// through done exactly once, with the logical size after the start or with nothing when cancelled.
boost::asio::awaitable<void> deferred_composite_send(SendTarget target, std::shared_ptr<SharedState> state,
                                                     uint32_t fps, KeyframeReceiver keyframes,
                                                     base::Channel<PublishedSize>::Sender done) {
    auto& s = *state;
    const uint64_t generation = s.session.send_generation.load();
    log::info(kLocalSendTarget, "配信合成: 遅延送信待機（素材が乗るまで純緑 publish しない）");
    for (;;) {
        // Checked ahead of everything else on each turn, so a wait left over from an earlier
        // session does not start a second pipeline. A cancel is noticed after at most about 500
        // ms.
        if (s.session.send_generation.load() != generation) {
            log::info(kLocalSendTarget, "配信合成: 遅延送信キャンセル（退室/世代更新）");
            done.send(std::nullopt);
            co_return;
        }
        const uint32_t layers = s.compose.send_layer_count.load();
        // The same rule as at the join: with the capture source off, only a shared game screen
        // gives something to send.
        const bool shown = !capture_source_is_off(s) || (s.capture.share_on.load() && is_sharing_game_screen(s));
        if (shown && layers > 0 && composite_mode(s)) {
            if (auto own = own_composite_info(s)) {
                log::info(kLocalSendTarget, "配信合成: 素材が後から乗った → 遅延送信開始 layers={}", layers);
                const auto size = size_and_mark(s, *own);
                start_send_pipeline(target, state, *own, size.enc_w, size.enc_h, fps, std::move(keyframes));
                done.send(std::make_pair(size.pub_w, size.pub_h));
                co_return;
            }
        }
        co_await sleep_for(500ms);
    }
}

}  // namespace

boost::asio::awaitable<LocalSendResult> start_local_send(SendTarget target, std::shared_ptr<SharedState> state,
                                                         uint32_t fps, KeyframeReceiver keyframes) {
    auto& s = *state;
    // Stays false during the wait for a source, which can take 15 s, so alpha_pack_mismatch does
    // not ask to restart a pipeline that is not running yet.
    s.session.publishing = false;
    s.session.publish_packed = s.compose.send_composite_packed.load();
    const auto debug = config::debug_source();
    if (debug == "synthetic") {
        log::info(kLocalSendTarget, "デバッグ: 合成テストパターンを送信 {}x{}@{}", 640, 360, fps);
        spawn_publish_synthetic(target, state, 640, 360, fps, std::move(keyframes));
        s.session.publishing = true;
        co_return LocalSendResult{nullptr, std::make_pair(640u, 360u)};
    }
    if (debug == "synthetic-alpha") {
        log::info(kLocalSendTarget, "デバッグ: 合成αテストパターン(左=不透明/右=透明→緑)を送信 {}x{}@{}", 640, 360, fps);
        spawn_publish_synthetic_alpha(target, state, 640, 360, fps, std::move(keyframes));
        s.session.publishing = true;
        co_return LocalSendResult{nullptr, std::make_pair(640u, 360u)};
    }
    if (auto source = co_await choose_local_source(state)) {
        const auto size = size_and_mark(s, *source);
        start_send_pipeline(target, state, *source, size.enc_w, size.enc_h, fps, std::move(keyframes));
        co_return LocalSendResult{nullptr, std::make_pair(size.pub_w, size.pub_h)};
    }
    log::info(kLocalSendTarget, "ローカル送信元なし → 受信専用ディレクターとして参加");
    s.session.publish_composite = false;
    // Without sharing or composite sending there is nothing to wait for, and the result stays
    // empty.
    if (s.capture.share_on.load() || config::composite_send_enabled()) {
        auto [tx, rx] = base::make_channel<PublishedSize>();
        auto deferred = std::make_shared<DeferredSend>(DeferredSend{std::move(rx)});
        // Runs on after this call returns, so it owns its target and a share of the state. The
        // done channel tells the caller how it ended, and a new send generation stops it.
        boost::asio::co_spawn(target.executor,
                              deferred_composite_send(target, state, fps, std::move(keyframes), std::move(tx)),
                              boost::asio::detached);
        co_return LocalSendResult{deferred, std::nullopt};
    }
    co_return LocalSendResult{};
}

}  // namespace mirun::app::net
