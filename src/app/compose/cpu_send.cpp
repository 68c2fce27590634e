#include "app/compose/cpu_send.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/compose/alpha_pack.hpp"
#include "app/compose/band_pool.hpp"
#include "app/compose/premultiply.hpp"
#include "app/output/spout_names.hpp"
#include "capture/spout_sender.hpp"

namespace mirun::app {
namespace {

uint32_t clear_word(bool pack) {
    const auto c = send_clear_color(pack);
    auto byte = [](float v) { return static_cast<uint32_t>(std::lround(std::clamp(v, 0.f, 1.f) * 255)); };
    return byte(c[2]) | (byte(c[1]) << 8) | (byte(c[0]) << 16) | (byte(c[3]) << 24);
}

class CpuSendRenderer final : public SendRenderer {
public:
    CpuSendRenderer(capture::SpoutSender sender, CanvasSize size, bool pack, BandPool* pool)
        : sender_(std::move(sender)), size_(size), pack_(pack), clear_(clear_word(pack)), pool_(pool) {
        const size_t pixels = size_t{size.width} * size.height;
        canvas_.assign(pixels * 4, 0);
        hit_.assign(pixels, kHitNone);
        if (pack) frame_.assign(pixels * 8, 0);
    }
    bool packed() const override { return pack_; }
    uint32_t width() const override { return size_.width; }
    uint32_t height() const override { return size_.height; }

    std::expected<void, std::string> render(const std::vector<render::GpuLayer>& draws) override {
        records_.clear();
        for (const auto& d : draws) {
            // Pictures in memory only: this path has no device textures.
            const auto* p = std::get_if<render::PixelsSource>(&d.source);
            if (d.device_texture || !p || !p->pixels) continue;
            records_.push_back({send_record_layer(d), PictureView{p->pixels->data(), p->pixels->size(), p->width,
                                                                  p->height, p->format == render::PixelFormat::bgra}});
        }
        const CanvasView view{canvas_.data(), size_.width, size_.height, pack_};
        run_row_bands(pool_, size_.height, [&](uint32_t r0, uint32_t r1) {
            const size_t first = size_t{r0} * size_.width, n = size_t{r1 - r0} * size_.width;
            std::fill_n(reinterpret_cast<uint32_t*>(canvas_.data()) + first, n, clear_);
            for (const auto& [layer, picture] : records_) composite_layer(view, hit_.data(), 0, picture, layer, r0, r1);
            if (pack_) pack_alpha_rows(canvas_, size_.width, size_.height, r0, r1, frame_);
        });
        return capture::upload_spout_frame(sender_, pack_ ? frame_ : canvas_);
    }

    // Premultiplied, as the GPU canvas holds it.
    std::expected<base::VideoFrame, std::string> readback() override {
        base::VideoFrame f{canvas_, size_.width, size_.height, base::kFormatBgra};
        premultiply_pixels(f.data.data(), f.data.data(), f.data.size() / 4, false);
        return f;
    }

private:
    struct Record {
        LayerState layer;
        PictureView picture;
    };
    capture::SpoutSender sender_;
    CanvasSize size_;
    bool pack_;
    uint32_t clear_;  // B, G, R, A from the low byte up
    BandPool* pool_;
    std::vector<uint8_t> canvas_, hit_, frame_;  // frame_: the packed frame, twice the canvas height
    std::vector<Record> records_;
};

}  // namespace

SendRendererMaker cpu_send_renderer(BandPool* pool) {
    auto make = [pool](bool pack) -> std::expected<std::unique_ptr<SendRenderer>, std::string> {
        const auto size = canvas_size();
        auto sender = capture::create_spout_sender(spout_local_name(), size.width, pack ? size.height * 2 : size.height);
        if (!sender) return std::unexpected(sender.error());
        return std::make_unique<CpuSendRenderer>(std::move(*sender), size, pack, pool);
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
        sources.push_back({i, SharedPixelsSource{std::move(pixels), 0, f->width, f->height, f->format == base::kFormatBgra}});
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
