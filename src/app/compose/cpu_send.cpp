#include "app/compose/cpu_send.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "app/compose/band_pool.hpp"
#include "app/compose/premultiply.hpp"

namespace mirun::app {
namespace {

uint32_t clear_word(bool pack) {
    const auto c = send_clear_color(pack);
    auto byte = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
    return byte(c[2]) | (byte(c[1]) << 8) | (byte(c[0]) << 16) | (byte(c[3]) << 24);
}

class CpuSendRenderer final : public SendRenderer {
public:
    CpuSendRenderer(SendFrames& out, CanvasSize size, bool pack, BandPool* pool)
        : out_(out), size_(size), pack_(pack), clear_(clear_word(pack)), pool_(pool) {
        hit_.assign(size_t{size.width} * size.height, kHitNone);
        opening_ = out_.open(size.width, size.height, pack);
    }
    ~CpuSendRenderer() override { out_.close(opening_); }
    bool packed() const override { return pack_; }
    uint32_t width() const override { return size_.width; }
    uint32_t height() const override { return size_.height; }

    std::expected<void, std::string> render(const std::vector<render::GpuLayer>& draws) override {
        records_.clear();
        for (const auto& d : draws) {
            // Pictures in memory only: this path has no device textures.
            const auto* p = std::get_if<render::PixelsSource>(&d.source);
            if (d.device_texture || !p || !p->pixels) continue;
            records_.push_back({send_record_layer(d),
                                PictureView{p->pixels->data(), p->pixels->size(), p->width, p->height,
                                            p->format == render::PixelFormat::bgra},
                                p->change});
        }
        Kept& frame = free_frame();
        const CanvasView view{frame.pixels->data(), size_.width, size_.height, pack_};
        laid_.clear();
        for (const auto& r : records_) laid_.push_back({&r.layer, r.picture, 0});
        // Each frame is drawn again only where the pictures changed since it was last drawn.
        const base::RowSpan changed = rows_changed(view);
        for (auto& f : frames_) f.pending.add(changed);
        compose_in_bands(
            view, hit_.data(), laid_, pool_,
            [&](uint32_t r0, uint32_t r1) {
                const size_t first = size_t{r0} * size_.width, n = size_t{r1 - r0} * size_.width;
                fill_pixels(frame.pixels->data() + first * 4, n, clear_);
            },
            clear_, frame.pending);
        frame.pending = {};
        drawn_ = records_;
        change_ = change_.serial ? change_.next(changed) : base::PictureChange::fresh(size_.height);
        last_ = frame.pixels;
        out_.put(frame.pixels, change_);
        return {};
    }

    // Premultiplied, as the GPU canvas holds it.
    std::expected<base::VideoFrame, std::string> readback() override {
        base::VideoFrame f{last_ ? *last_ : std::vector<uint8_t>(size_t{size_.width} * size_.height * 4, 0), size_.width,
                           size_.height, base::kFormatBgra};
        premultiply_pixels(f.data.data(), f.data.data(), f.data.size() / 4, false);
        return f;
    }

private:
    struct Record {
        LayerState layer;
        PictureView picture;
        base::PictureChange change;
    };
    struct Kept {
        std::shared_ptr<std::vector<uint8_t>> pixels;
        base::RowSpan pending;  // rows whose pictures changed since it was drawn
    };
    // Storage no reader holds any more (the publisher and its encoder let go of a frame once it is
    // encoded), else a new one: a frame is drawn in place of one that left, never copied.
    Kept& free_frame() {
        for (auto& f : frames_)
            if (f.pixels.use_count() == 1) {
                std::atomic_thread_fence(std::memory_order_acquire);  // after the readers' last reads
                return f;
            }
        frames_.push_back({std::make_shared<std::vector<uint8_t>>(size_t{size_.width} * size_.height * 4),
                           {0, size_.height}});
        return frames_.back();
    }
    // The rows where this render differs from the last: where each picture changed since, when
    // every record is drawn as it was; all of them otherwise.
    base::RowSpan rows_changed(CanvasView view) const {
        const base::RowSpan all{0, size_.height};
        if (records_.size() != drawn_.size()) return all;
        base::RowSpan rows;
        for (size_t i = 0; i < records_.size(); ++i) {
            const Record &now = records_[i], &was = drawn_[i];
            if (now.layer != was.layer || !same_place(now.picture, was.picture)) return all;
            const auto since = now.change.since(was.change.serial);
            if (!since) return all;
            rows.add(rows_showing(view, laid_[i], *since));
        }
        return rows;
    }
    static bool same_place(const PictureView& a, const PictureView& b) {
        return a.data == b.data && same_shape(a, b);
    }
    SendFrames& out_;
    uint64_t opening_ = 0;
    CanvasSize size_;
    bool pack_;
    uint32_t clear_;  // B, G, R, A from the low byte up
    BandPool* pool_;
    std::vector<uint8_t> hit_;
    std::vector<Kept> frames_;
    std::shared_ptr<std::vector<uint8_t>> last_;
    std::vector<Record> records_, drawn_;
    base::PictureChange change_;  // of the frame put last
    std::vector<LaidPicture> laid_;
};

}  // namespace

SendRendererMaker cpu_send_renderer(BandPool* pool, SendFrames& out) {
    auto make = [pool, &out](bool pack) -> std::expected<std::unique_ptr<SendRenderer>, std::string> {
        return std::make_unique<CpuSendRenderer>(out, canvas_size(), pack, pool);
    };
    return {std::move(make), "CPU 合成", "CPU 合成"};
}

LayerDrawList cpu_send_list(const std::vector<LayerState>& layers, const FrameLookup& frame_of, uint8_t share_shape,
                            NormRect share_rect, bool keeps_chroma, CanvasSize canvas) {
    std::vector<LayerSourceItem> sources;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (is_from_room(layers[i].kind)) continue;
        const base::VideoFrame* f = frame_of ? frame_of(layers[i].name) : nullptr;
        if (!f || f->empty()) continue;
        // The picture where it lies: no copy, no owner.
        render::PixelBuffer pixels(render::PixelBuffer{}, &f->data);
        sources.push_back({i, SharedPixelsSource{std::move(pixels), 0, f->width, f->height,
                                                 f->format == base::kFormatBgra, false, f->change}});
    }
    DrawListInputs in;
    in.layers = layers;
    in.sources = sources;
    in.build_send = true;
    in.send_keeps_chroma = keeps_chroma;
    in.share_shape = share_shape;
    in.share_rect = share_rect;
    in.canvas = canvas;
    return build_gpu_layer_list(in);
}

LayerState send_record_layer(const render::GpuLayer& d) {
    LayerState l;
    l.rect = {d.rect[0], d.rect[1], d.rect[2], d.rect[3]};
    l.bounce_offset = d.bounce_px;
    l.trim = d.trim;
    l.src_rect = d.src_rect;
    l.avatar_offset = d.avatar_offset;
    l.avatar_scale = d.avatar_scale;
    l.threshold = d.threshold;
    l.border_radius = d.border_radius;
    l.corner_mask = d.corner_mask;
    l.border_width = d.border_width;
    for (int i = 0; i < 4; ++i) {
        l.bg_rgba[i] = static_cast<uint8_t>(d.bg_rgba >> (8 * i));
        l.bg_rgba2[i] = static_cast<uint8_t>(d.bg_rgba2 >> (8 * i));
    }
    l.grad_dir = d.grad_dir;
    l.alpha = d.alpha;
    l.mask = d.mask <= 3 ? static_cast<MaskShape>(d.mask) : MaskShape::none;
    // The record's key is a dominance mode already (a manual colour was turned into one).
    l.chroma = d.chroma_mode != 0;
    l.chroma_auto = true;
    l.auto_key = d.chroma_mode;
    l.brighten_on_speak = d.brightness < 1;
    l.speaking = false;
    l.visible = true;
    return l;
}

}  // namespace mirun::app
