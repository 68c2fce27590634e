/*
 * Runs the GPU side of a compositor tick: collect picks a picture for each layer, render turns the
 * picks into a draw list and draws it, and the hit mask and preview are read back from the
 * compositor. collect and render must get the same snapshot, because sources refer to layers by
 * index. render keeps its list in list_, which update_hit_mask then uses again. copies_ lives
 * across ticks so that unchanged frames keep their buffers.
 */
#include "app/compose/gpu_path.hpp"

#include <algorithm>
#include <cstring>

#include "app/compose/key_color.hpp"
#include "app/config/config.hpp"
#include "app/output/preview.hpp"
#include "app/state/state.hpp"
#include "base/log.hpp"
#include "render/gpu_compositor.hpp"
#include "capture/spout_gpu.hpp"
#include "encode/codec/gpu_video_device.hpp"

namespace mirun::app {
namespace {

constexpr std::string_view kTarget = "mirun_app::compositor";

// Size is compared first, so memcmp stays inside both buffers. A change allocates a new buffer
// rather than writing into the old one, which last tick's source list may still hold. previous
// ends up holding whatever is returned.
render::PixelBuffer frame_copy(const base::VideoFrame& f, render::PixelBuffer& previous) {
    if (previous && previous->size() == f.data.size() && std::memcmp(previous->data(), f.data.data(), f.data.size()) == 0)
        return previous;
    previous = std::make_shared<const std::vector<uint8_t>>(f.data);
    return previous;
}

// Refuses a buffer shorter than four bytes per pixel, for example under 16 bytes for 2 x 2; a
// longer one passes. Starting the product with size_t keeps it from being computed in 32 bits on a
// 64-bit build.
std::optional<render::Bitmap> bitmap_of(const std::shared_ptr<const std::vector<uint8_t>>& px, uint32_t w, uint32_t h) {
    if (!px || w == 0 || h == 0 || px->size() < size_t{w} * h * 4) return std::nullopt;
    return render::Bitmap{px, w, h};
}

}  // namespace

std::vector<LayerSourceItem> collect_layer_sources(const std::vector<LayerState>& layers, bool include_hidden_own,
                                                   const std::unordered_map<std::string, DecodedTexture>& decoded,
                                                   const std::unordered_map<std::string, base::VideoFrame>& frames,
                                                   std::unordered_map<std::string, render::PixelBuffer>& previous,
                                                   const std::unordered_map<std::string, SharedVideoFrame>& items) {
    std::vector<LayerSourceItem> out;
    // Only layers taken from memory frames this tick enter kept, so a layer that was hidden, or
    // switched to a decoded texture, gets a fresh copy when it returns.
    std::unordered_map<std::string, render::PixelBuffer> kept;
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerState& l = layers[i];
        // A hidden layer from the room is dropped in either case; a hidden own layer passes only
        // when the caller asks for it.
        if (!l.visible && !(include_hidden_own && !is_from_room(l.kind))) continue;
        if (auto d = decoded.find(l.name); d != decoded.end()) {
            // The cast gives null for other texture kinds. A texture that is null, not BGRA or
            // without slices is no error: the layer goes on to look for an item or a memory frame.
            auto tex = std::dynamic_pointer_cast<encode::hw::GpuVideoTexture>(d->second.texture);
            if (tex && tex->format() == base::kFormatBgra && tex->array_size() > 0) {
                out.push_back({i, TextureSource{tex->slice_texture(0), d->second.width, d->second.height}});
                continue;
            }
        }
        if (auto item = items.find(l.name); item != items.end()) {
            const SharedVideoFrame& f = item->second;
            // An item entry settles the layer: if its frame is missing or empty, the memory frames
            // are not tried.
            if (!f || f->empty()) continue;
            // This PixelBuffer points at the frame's data but shares ownership of the whole frame,
            // so no bytes are copied and the frame lives as long as the source.
            out.push_back({i, SharedPixelsSource{render::PixelBuffer(f, &f->data), std::hash<std::string>{}(l.name),
                                                 f->width, f->height, f->format != base::kFormatRgba}});
            continue;
        }
        auto f = frames.find(l.name);
        if (f == frames.end() || f->second.empty()) continue;
        auto& slot = kept[l.name];
        if (auto p = previous.find(l.name); p != previous.end()) slot = p->second;
        auto pixels = frame_copy(f->second, slot);
        out.push_back({i, SharedPixelsSource{pixels, std::hash<std::string>{}(l.name), f->second.width,
                                             f->second.height, f->second.format != base::kFormatRgba,
                                             f->second.own_alpha}});
    }
    previous = std::move(kept);  // layers that went take their copies with them
    return out;
}

std::expected<std::unique_ptr<GpuRenderPath>, std::string> GpuRenderPath::start(const std::string& sender_name,
                                                                                CanvasSize size, bool publish) {
    auto device = render::create_d3d11_device();
    if (!device) return std::unexpected(device.error());
    auto gpu = render::GpuCompositor::create(sender_name, size.width, size.height, *device, false,
                                              publish ? capture::spout_sender_registrar() : render::SenderRegistrar{});
    if (!gpu) return std::unexpected(gpu.error());
    // make_unique cannot reach the private constructor.
    std::unique_ptr<GpuRenderPath> path(new GpuRenderPath());
    path->gpu_ = std::move(*gpu);
    return path;
}

GpuRenderPath::~GpuRenderPath() = default;

const platform::gpu::DevicePtr& GpuRenderPath::device() const { return gpu_->device(); }

void GpuRenderPath::collect(const std::vector<LayerState>& snapshot,
                            const std::unordered_map<std::string, DecodedTexture>& decoded,
                            const std::unordered_map<std::string, base::VideoFrame>& frames, bool send_wanted,
                            const std::unordered_map<std::string, SharedVideoFrame>& items) {
    // Static and empty, so the choice below can bind a reference to either map without copying.
    // With hardware decoding off, layers fall back to items and memory frames.
    static const std::unordered_map<std::string, DecodedTexture> kNone;
    const bool hw = config::hwdecode_enabled();
    sources_ = collect_layer_sources(snapshot, send_wanted, hw ? decoded : kNone, frames, copies_, items);
}

void GpuRenderPath::set_namecards(const std::unordered_map<std::string, NamecardBitmap>& cards, float offset_y) {
    cards_.clear();
    for (const auto& [name, c] : cards) cards_.emplace(name, render::NamecardBitmap{c.pixels, c.width, c.height, c.anchor});
    card_offset_y_ = offset_y;
}

void GpuRenderPath::render(SharedState& state, const std::vector<LayerState>& snapshot, uint8_t share_shape,
                           NormRect share_rect, bool build_send, bool send_keeps_chroma) {
    std::unordered_map<std::string, BadgeEntry> badges;
    // Outside mode_b the map stays empty, so no badge is drawn.
    if (state.layout.mode_b.load()) {
        for (const auto& [id, b] : *state.session.peer_badges.lock()) {
            BadgeEntry e;
            e.show = b.show;
            // Clamped before the cast, because converting a negative double such as -5 to an
            // unsigned integer is undefined. The offsets may be negative and are cut towards zero,
            // so -2.7 becomes -2.
            e.size = static_cast<uint32_t>(std::max(0.0, b.size));
            e.off_x = static_cast<int32_t>(b.off_x);
            e.off_y = static_cast<int32_t>(b.off_y);
            if (b.image) e.bitmap = bitmap_of(b.image->pixels, b.image->width, b.image->height);
            badges.emplace(id, std::move(e));
        }
    }
    DrawListInputs in;
    in.layers = snapshot;
    in.sources = sources_;
    in.peer_badges = &badges;
    in.own_layer_name = state.capture.own_layer_name.snapshot();
    in.my_user_id = state.session.my_user_id.snapshot();
    in.share_rect = share_rect;
    in.share_shape = share_shape;
    in.build_send = build_send;
    in.send_keeps_chroma = send_keeps_chroma;
    // A named copy, since the inputs keep only a pointer to it. Their spans and other pointers
    // likewise need their targets alive until the list is built.
    auto packed = state.compose.alpha_pack_recv.snapshot();
    in.alpha_pack_recv = &packed;
    in.canvas = {gpu_->width(), gpu_->height()};
    in.speak_color = speak_color;
    in.namecards = &cards_;
    in.namecard_offset_y = card_offset_y_;
    list_ = build_gpu_layer_list(in);

    // Cleared on each render, so a background that was switched off or deselected does not linger
    // from the tick before. The video and the guide follow the same pattern.
    gpu_->bg_image.reset();
    if (config::roombg_enabled())
        if (auto bg = state.room_bg.roombg_selected.snapshot(); bg && bg->image) {
            const auto& img = bg->image;
            gpu_->bg_image = bitmap_of(std::shared_ptr<const std::vector<uint8_t>>(img, &img->data), img->width, img->height);
        }
    gpu_->bg_video = std::monostate{};
    if (config::roombg_video_enabled())
        if (auto f = state.room_bg.roombg_video_frame.snapshot(); f && f->pixels)
            // One stable upload key, so each new frame updates the same texture.
            gpu_->bg_video = render::BgVideoPixels{f->pixels, 0x726f6f6d62677664ull, f->width, f->height,
                                                   render::PixelFormat::bgra};
    if (gpu_->bg_image || !std::holds_alternative<std::monostate>(gpu_->bg_video)) state.compose.room_bg_drawn.fetch_add(1);
    gpu_->guide_image.reset();
    if (config::layout_guide_enabled())
        if (auto g = state.compose.layout_guide.snapshot()) gpu_->guide_image = bitmap_of(g->pixels, g->width, g->height);
    if (gpu_->guide_image) state.compose.layout_guide_drawn.fetch_add(1);
    if (auto c = state.compose.canvas_bg.snapshot())
        gpu_->clear_color = {c->r / 255.f, c->g / 255.f, c->b / 255.f, 1.f};
    else
        gpu_->clear_color = {0, 0, 0, 0};

    if (auto r = gpu_->render(list_.draws); !r) base::log::warn(kTarget, "gpu render failed: {}", r.error());
}

// Must follow render, whose draws and hit indices it reuses. The mask is read back in full before
// the lock is taken, so the lock covers only the move.
void GpuRenderPath::update_hit_mask(SharedState& state) {
    if (auto r = gpu_->render_hit_mask(list_.draws, list_.hit_indices); !r)
        return base::log::warn(kTarget, "gpu render_hit failed: {}", r.error());
    auto mask = gpu_->readback_hit_mask();
    if (!mask) return base::log::warn(kTarget, "gpu hit readback failed: {}", mask.error());
    *state.compose.hit_mask.lock() = std::move(*mask);
}

void GpuRenderPath::preview(PreviewHub& hub, bool checker) { capture_preview_frame(*gpu_, hub, checker); }

std::expected<base::VideoFrame, std::string> GpuRenderPath::readback_decoded(const DecodedTexture& d) {
    auto tex = std::dynamic_pointer_cast<encode::hw::GpuVideoTexture>(d.texture);
    if (!tex || tex->array_size() == 0) return std::unexpected(std::string("no readable texture"));
    auto slice = tex->slice_texture(0);
    auto f = gpu_->readback_output(slice);
    // Carries the texture's byte order over to the frame. Without it the key detection could take
    // a blue backdrop for red.
    if (f && slice) f->format = static_cast<uint32_t>(slice->desc().format);
    return f;
}

// The held state is cleared before the empty render, so that draw shows no background or guide. A
// later render sets those again, but name cards return only with the next set_namecards.
void GpuRenderPath::idle_frame() {
    gpu_->bg_image.reset();
    gpu_->bg_video = std::monostate{};
    cards_.clear();
    gpu_->guide_image.reset();
    gpu_->clear_color = {0, 0, 0, 0};
    sources_.clear();
    copies_.clear();
    list_ = {};
    if (auto r = gpu_->render({}); !r) base::log::warn(kTarget, "lobby idle: 透明フレームの描画に失敗: {}", r.error());
}

void capture_preview_frame(render::GpuCompositor& gpu, PreviewHub& hub, bool checker) {
    if (!config::preview_hq_enabled()) {
        auto f = gpu.readback_output(gpu.out_tex());
        if (!f) return base::log::warn(kTarget, "gpu readback failed: {}", f.error());
        return publish_preview_frame(hub, pack_preview_frame(f->data, f->width, f->height, checker));
    }
    // The blit makes the reduced picture that readback_preview then fetches, so it must come
    // first; if it fails, nothing is published.
    if (auto b = gpu.blit_preview(); !b) return base::log::warn(kTarget, "preview 縮小 blit 失敗: {}", b.error());
    auto f = gpu.readback_preview();
    if (!f) return base::log::warn(kTarget, "preview readback 失敗: {}", f.error());
    publish_preview_frame(hub, build_preview_frame(f->data, f->width, f->height, checker));
}

}  // namespace mirun::app
