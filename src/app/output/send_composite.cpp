/*
 * Keeps the composite picture that is shared through Spout: it creates, rebuilds and drops the
 * renderer, draws the layers into it and reports on the result. update_send_compositor decides
 * from the shared state whether a renderer is needed and in which form, and composite_send_health
 * then draws with whatever renderer is there. SendComposite carries what must last between calls,
 * such as the failure latch, the start of an empty spell and the log times. Atomics in SharedState
 * publish the outcome, and the crop box is written under its own lock.
 */
#include "app/output/send_composite.hpp"

#include <algorithm>
#include <array>

#include "app/config/config.hpp"
#include "app/layers/canvas.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "capture/spout_gpu.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::compositor";
using Clock = std::chrono::steady_clock;
constexpr auto kEmptyGrace = std::chrono::milliseconds(500);
constexpr auto kLogPeriod = std::chrono::seconds(10);

// Logs at once when the presence of a key 0 or key 1 layer changes, and otherwise at most once per
// kLogPeriod. Entries in keys and draws pair up by index, and the first layer with key 1 supplies
// the avatar details.
void share_debug_log(SendComposite& send, const std::vector<render::GpuLayer>& draws, const SendShareInfo& share,
                     const std::vector<uint8_t>& keys, Clock::time_point now) {
    bool game = false;
    const render::GpuLayer* avatar = nullptr;
    for (size_t i = 0; i < keys.size() && i < draws.size(); ++i) {
        if (keys[i] == 0) game = true;
        if (keys[i] == 1 && !avatar) avatar = &draws[i];
    }
    if (send.last_share_log && send.share_game == game && send.share_avatar == (avatar != nullptr) &&
        now - *send.last_share_log < kLogPeriod)
        return;
    send.last_share_log = now;
    send.share_game = game;
    send.share_avatar = avatar != nullptr;
    base::log::info(kTarget, "共有合成 health game={} avatar={} av_chroma={} av_alpha={} shape={} rect=[{:.3},{:.3},{:.3},{:.3}]",
                    game, avatar != nullptr, avatar ? avatar->chroma_mode : 0, avatar && avatar->alpha ? "t" : "f",
                    share.circle ? "circle" : "rect169", share.rect.x, share.rect.y, share.rect.w, share.rect.h);
}

// Reads the rendered picture back and logs its share of non-black pixels and its channel means, at
// once when the layer count changes and otherwise once per period.
void health_log(SendComposite& send, size_t count, Clock::time_point now) {
    if (send.last_health_log && send.last_health_count == count && now - *send.last_health_log < kLogPeriod) return;
    // Recorded before the readback, so a failed readback also waits out the period instead of
    // being tried on each call.
    send.last_health_log = now;
    send.last_health_count = count;
    auto frame = send.renderer->readback();
    if (!frame) return;
    size_t pixels = frame->data.size() / 4, nonzero = 0;
    std::array<uint64_t, 3> sum{0, 0, 0};
    for (size_t i = 0; i < pixels; ++i) {
        const uint8_t* p = &frame->data[i * 4];
        if (p[0] | p[1] | p[2]) ++nonzero;
        for (int c = 0; c < 3; ++c) sum[c] += p[c];
    }
    // Whole-number division that drops the remainder, with a guard for an empty frame.
    auto mean = [&](int c) { return pixels ? sum[c] / pixels : 0; };
    base::log::info(kTarget, "配信合成 health nonzero={} avg=[{}, {}, {}] layers={}",
                    pixels ? static_cast<double>(nonzero) / pixels : 0.0, mean(0), mean(1), mean(2), count);
}

}  // namespace

namespace {

class GpuSendRenderer final : public SendRenderer {
public:
    explicit GpuSendRenderer(std::unique_ptr<render::GpuCompositor> gpu) : gpu_(std::move(gpu)) {}
    bool packed() const override { return gpu_->packed(); }
    uint32_t width() const override { return gpu_->width(); }
    uint32_t height() const override { return gpu_->height(); }
    std::expected<void, std::string> render(const std::vector<render::GpuLayer>& draws) override {
        return gpu_->render(draws);
    }
    std::expected<base::VideoFrame, std::string> readback() override { return gpu_->readback_output(gpu_->out_tex()); }

private:
    std::unique_ptr<render::GpuCompositor> gpu_;
};

}  // namespace

// Without a device the returned maker is empty, which create_send_compositor treats as nothing to
// create. The canvas size and sender name are looked up inside the lambda, so a rebuild uses the
// values of that moment.
SendRendererMaker gpu_send_renderer(const render::D3dDevice& device, render::SenderRegistrar registrar) {
    if (!device) return {};
    auto make = [device, registrar = std::move(registrar)](bool pack)
        -> std::expected<std::unique_ptr<SendRenderer>, std::string> {
        auto size = canvas_size();
        auto made = render::GpuCompositor::new_shared(spout_local_name(), size.width, size.height, device, pack,
                                                       registrar ? registrar : capture::spout_sender_registrar());
        if (!made) return std::unexpected(made.error());
        (*made)->clear_color = send_clear_color(pack);
        return std::make_unique<GpuSendRenderer>(std::move(*made));
    };
    return {std::move(make), "GpuCompositor", "main 同一 D3D デバイス"};
}

// Null covers being disabled, an empty maker and a failed creation alike; callers just test the
// pointer.
std::unique_ptr<SendRenderer> create_send_compositor(bool enabled, const SendRendererMaker& maker, bool pack) {
    if (!enabled || !maker.make) return nullptr;
    auto made = maker.make(pack);
    if (!made) {
        base::log::error(kTarget, "配信合成 {} 初期化失敗 → legacy 送信へ: {}", maker.kind, made.error());
        return nullptr;
    }
    base::log::info(kTarget, "配信合成 有効: '{}' を Spout 公開（受信ピア除外・{}・{}）", spout_local_name(),
                    pack ? "alpha pack" : "緑バック", maker.where);
    return std::move(*made);
}

void update_send_compositor(SendComposite& send, SharedState& state, const SendRendererMaker& maker) {
    bool sharing = state.capture.share_on.load();
    bool wanted = sharing || config::composite_send_enabled();
    // creation_failed stops a failing creation from being repeated and logged on each call. It is
    // cleared below once output is no longer wanted, so the next request tries again.
    if (wanted && !send.renderer && !send.creation_failed) {
        send.renderer = create_send_compositor(true, maker, false);
        send.creation_failed = !send.renderer;
        send.shows_clear = false;
    }
    // Sharing rules packing out, and so does an earlier packing failure, which nothing in this
    // function clears.
    bool pack = wanted && state.compose.pack_requested.load() && !sharing && !state.compose.pack_failed.load();
    if (!wanted) send.creation_failed = false;
    // Also catches a renderer created just above, which starts unpacked. If output is no longer
    // wanted, a packed renderer is rebuilt unpacked here; releasing it is left to
    // drop_send_compositor.
    if (send.renderer && send.renderer->packed() != pack) {
        send.renderer.reset();  // the old sender leaves the list before the new one registers
        send.renderer = create_send_compositor(true, maker, pack);
        // A failed packed renderer falls back to an unpacked one. With pack_failed set, the next
        // call computes pack as false, which matches the fallback, so it is not rebuilt again.
        if (!send.renderer && pack) {
            state.compose.pack_failed.store(true);
            send.renderer = create_send_compositor(true, maker, false);
        }
        send.creation_failed = !send.renderer;
        send.shows_clear = false;
        base::log::info(kTarget, "alpha pack: 配信合成を作り直し pack={}", pack);
    }
    state.compose.send_composite_active.store(send.renderer != nullptr);
    state.compose.send_composite_packed.store(send.renderer && send.renderer->packed());
}

// Returns whether there was a renderer to drop. The flags are cleared either way.
bool drop_send_compositor(SendComposite& send, SharedState& state) {
    bool had = send.renderer != nullptr;
    send.renderer.reset();
    send.shows_clear = false;
    state.compose.send_composite_active.store(false);
    state.compose.send_composite_packed.store(false);
    return had;
}

// Returns the bounding box of the fitted pictures in canvas fractions. Nothing is returned when no
// layer has usable aspects, when the box lies off the canvas, or when it covers practically all of
// it.
std::optional<NormRect> send_content_box(const std::vector<render::GpuLayer>& draws, uint32_t width,
                                         uint32_t height) {
    // Starts inside out, so the first picture within the canvas sets all four edges.
    float x0 = 1, y0 = 1, x1 = 0, y1 = 0;
    bool any = false;
    for (const auto& d : draws) {
        // Picture and frame aspect exactly as the shader fits them (trim, source rect, packing).
        const auto c = render::layer_constants(width, height, d);
        const float pa = c[4], fa = c[5];
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // values.
        if (!(pa > 0) || !(fa > 0)) continue;
        float bw = d.rect[2], bh = d.rect[3];
        // The picture is fitted inside its rect and centred. With a full rect, picture aspect 1
        // and frame aspect 1.6, the width becomes 1 / 1.6 = 0.625 and the left edge (1 - 0.625) /
        // 2 = 0.1875.
        if (fa > pa) bw *= pa / fa;
        else bh *= fa / pa;
        const float bx = d.rect[0] + (d.rect[2] - bw) / 2, by = d.rect[1] + (d.rect[3] - bh) / 2;
        x0 = std::min(x0, bx);
        y0 = std::min(y0, by);
        x1 = std::max(x1, bx + bw);
        y1 = std::max(y1, by + bh);
        any = true;
    }
    if (!any) return std::nullopt;
    x0 = std::clamp(x0, 0.f, 1.f), y0 = std::clamp(y0, 0.f, 1.f);
    x1 = std::clamp(x1, 0.f, 1.f), y1 = std::clamp(y1, 0.f, 1.f);
    if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
    if (x1 - x0 >= 0.999f && y1 - y0 >= 0.999f) return std::nullopt;
    return NormRect{x0, y0, x1 - x0, y1 - y0};
}

// With layers it renders on each call. With none it holds the last picture for kEmptyGrace, then
// draws the clear colour once and leaves it standing.
void composite_send_health(SendComposite& send, const std::vector<render::GpuLayer>& draws, uint64_t tick,
                           SharedState& state, const SendShareInfo& share, const std::vector<uint8_t>& keys,
                           Clock::time_point now) {
    if (!send.renderer) return;
    if (share.on && config::share_debug_enabled()) share_debug_log(send, draws, share, keys, now);
    state.compose.send_layer_count.store(static_cast<uint32_t>(draws.size()));
    bool render = true;
    if (draws.empty()) {
        state.compose.send_empty_ticks.fetch_add(1);
        if (!send.empty_since) send.empty_since = now;
        // A short gap keeps the last picture, so a layer being replaced does not flash green.
        if (now - *send.empty_since < kEmptyGrace) return;
        render = !send.shows_clear;
    } else {
        send.empty_since.reset();
    }
    if (render) {
        // Raised on both sides of the render, also when it fails, so the value moves by two per
        // attempt and differs by one while drawing is under way.
        state.compose.send_render_seq.fetch_add(1);
        auto rendered = send.renderer->render(draws);
        state.compose.send_render_seq.fetch_add(1);
        if (!rendered) base::log::warn(kTarget, "配信合成 render 失敗: {}", rendered.error());
        else
            state.layout.compose_crop.lock()->content =
                share.on ? std::nullopt : send_content_box(draws, send.renderer->width(), send.renderer->height());
        // Stays false when the clear render fails, so the next call tries it again.
        send.shows_clear = rendered && draws.empty();
    }
    if (config::send_debug_enabled()) health_log(send, draws.size(), now);
    if (draws.empty() && tick % 300 == 0)
        base::log::warn(kTarget, "配信合成が空（ローカルソース無し）。素材が乗るまで publish しない（純緑で Web が名前だけになるのを防ぐ）");
}

}  // namespace mirun::app
