/*
 * Composites a stack of layers into one output texture, copies it to a shared texture for other
 * consumers, and reads results back into memory. create builds the textures, programs and buffers
 * that the other methods rely on. render draws the picture and render_hit_mask draws the layers as
 * index values; both take their geometry from layer_constants, so they agree on where a layer
 * lies. Texture views are cached between frames, and render drops those it no longer needs.
 * blit_preview and the output readback work on what the last render left, so render comes first.
 * Drawing and readback hold the device lock.
 */
#include "render/gpu_compositor.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/log.hpp"
#include "render/gpu_shaders.hpp"

namespace mirun::render {

namespace log = base::log;

namespace {

constexpr const char* kTarget = "mirun_capture::gpu_compositor";
constexpr uint32_t kPreviewW = 1280, kPreviewH = 720;

template <class T>
std::unexpected<std::string> fail(std::string_view step, const T& why) {
    return std::unexpected(fmt::format("{}: {}", step, why));
}

// A NaN fails both comparisons and comes back unchanged; pixel_box has its own check for that.
float clampf(float v, float lo, float hi) { return v < lo ? lo : (hi < v ? hi : v); }

gpu::Format gpu_format(PixelFormat f) { return f == PixelFormat::rgba ? gpu::Format::rgba8 : gpu::Format::bgra8; }

// The multiplication is done in size_t, because 32 bits would wrap for large sizes: 65536 x 65536
// x 4 would come out as 0 and any buffer would pass. A larger buffer than needed is accepted.
bool buffer_holds(const PixelBuffer& p, uint32_t w, uint32_t h) {
    return p && p->size() >= static_cast<size_t>(w) * h * 4;
}

template <class K>
bool contains(const std::vector<K>& v, const K& k) {
    return std::find(v.begin(), v.end(), k) != v.end();
}

// Drops each entry whose key was not used in the current frame. The list must be complete before
// the call, or a texture still in use is rebuilt in the next frame.
template <class Map, class K>
void prune_to(Map& map, const std::vector<K>& used) {
    std::erase_if(map, [&](const auto& kv) { return !contains(used, kv.first); });
}

}  // namespace

// Packs a layer into slots of four floats for the shaders. Rectangles are fractions of the output,
// so pixel amounts are divided by its size here. Lower bounds on the divisors keep an empty layer
// or source from dividing by zero.
LayerConstants layer_constants(uint32_t width, uint32_t height, const GpuLayer& l) {
    const float W = static_cast<float>(width), H = static_cast<float>(height);
    uint32_t sw = 0, sh = 0;
    // A device texture takes precedence over the source, in the same order as layer_srv, so the
    // size belongs to the texture that is bound. Without either, the size stays 0 and the aspect
    // below is computed as 1.
    if (l.device_texture) {
        sw = l.device_texture->width;
        sh = l.device_texture->height;
    } else if (auto* p = std::get_if<PixelsSource>(&l.source)) {
        sw = p->width;
        sh = p->height;
    } else if (auto* s = std::get_if<SharedSource>(&l.source)) {
        sw = s->width;
        sh = s->height;
    }
    // A packed picture carries its alpha within the same texture, so only half the rows count as
    // picture height: 2160 rows give 1080.
    const uint32_t sh_eff = l.alpha_packed ? sh / 2 : sh;
    // Each side is capped at 0.45, so two opposite trims leave at least a tenth of the frame.
    const float top = clampf(l.trim[0], 0.f, 0.45f), bottom = clampf(l.trim[1], 0.f, 0.45f);
    const float left = clampf(l.trim[2], 0.f, 0.45f), right = clampf(l.trim[3], 0.f, 0.45f);
    const float srw = std::max(l.src_rect[2], 0.0001f), srh = std::max(l.src_rect[3], 0.0001f);
    // The span of the trimmed part in texture coordinates. Trims of 0.1 on both sides with a
    // src_rect width of 0.5 give 0.8 / 0.5 = 1.6, more than the texture itself covers.
    const float tw = std::max((1.f - left - right) / srw, 0.01f);
    const float th = std::max((1.f - top - bottom) / srh, 0.01f);
    const float x = l.rect[0], y = l.rect[1], w = l.rect[2], h = l.rect[3];

    LayerConstants c{};
    auto put = [&](int slot, float a, float b, float cc, float d) {
        c[slot * 4 + 0] = a;
        c[slot * 4 + 1] = b;
        c[slot * 4 + 2] = cc;
        c[slot * 4 + 3] = d;
    };
    // The bounce is in pixels and moves the layer up: 54 pixels on a height of 1080 subtract 0.05
    // from y.
    put(0, x, y - l.bounce_px / std::max(H, 1.f), w, h);
    const float src_aspect = static_cast<float>(std::max(sw, 1u)) / static_cast<float>(std::max(sh_eff, 1u));
    // Two aspect ratios, of the trimmed source and of the target in pixels. An untrimmed 1920 x
    // 1080 source gives 1.778; a layer of half the width and the full height of such an output
    // gives 960 / 1080 = 0.889.
    put(1, src_aspect * tw / th, W * w / std::max(H * h, 1.f), 1.f, 0.f);
    put(2, static_cast<float>(l.chroma_mode), l.threshold, l.alpha ? 1.f : 0.f,
        l.alpha_packed ? 1.5f / static_cast<float>(std::max(sh, 2u)) : 0.f);
    float shape_y = 0, shape_w = 0;
    // Masks 2 and 3 take a radius in pixels as a share of the layer's height: 27 pixels on a layer
    // of half of 1080 give 27 / 540 = 0.05. Mask 0 puts corner_mask in that place instead, and
    // other masks leave both values at 0.
    if (l.mask == 2 || l.mask == 3) {
        shape_y = clampf(l.border_radius / std::max(H * h, 1.f), 0.f, 0.45f);
        shape_w = clampf(l.corner_mask, 0.f, 0.45f);
    } else if (l.mask == 0) {
        shape_y = clampf(l.corner_mask, 0.f, 0.45f);
    }
    put(3, static_cast<float>(l.mask), shape_y, l.mask == 3 ? 1.7777778f : 0.f, shape_w);
    // src_rect tells where the texture lies within the frame being trimmed, so a frame position p
    // maps to (p - src_rect x) / width. With x 0.25, width 0.5 and no trim this is start -0.5 and
    // span 2: the texture fills the middle half.
    put(4, (left - l.src_rect[0]) / srw, (top - l.src_rect[1]) / srh, tw, th);
    put(5, std::max(l.avatar_scale, 0.05f), l.avatar_offset[0], l.avatar_offset[1], l.brightness);
    // The top byte only switches the background on; its value is not passed on, and the alpha is 1
    // for any non-zero byte. Otherwise slots 6 and 7 keep the zeros they were initialised with.
    if ((l.bg_rgba >> 24) & 0xFF) {
        // Channel 0 is the lowest byte: 0xFF0000FF gives 1, 0, 0.
        auto ch = [](uint32_t v, int i) { return static_cast<float>((v >> (8 * i)) & 0xFF) / 255.f; };
        put(6, ch(l.bg_rgba, 0), ch(l.bg_rgba, 1), ch(l.bg_rgba, 2), 1.f);
        put(7, ch(l.bg_rgba2, 0), ch(l.bg_rgba2, 1), ch(l.bg_rgba2, 2), static_cast<float>(l.grad_dir));
    }
    return c;
}

std::expected<gpu::ShaderPtr, std::string> compile_shaders(const D3dDevice& device, std::string_view entry,
                                                           std::string_view target) {
    // Only the prefix of the target counts: "vs" selects the vertex stage and anything else the
    // pixel stage.
    const auto stage = target.starts_with("vs") ? gpu::ShaderStage::vertex : gpu::ShaderStage::pixel;
    auto sh = device->compile(kCompositorShaderSource, entry, stage);
    if (!sh) return std::unexpected(fmt::format("D3DCompile: {} {}", sh.error().system, sh.error().log));
    if (!*sh) return std::unexpected(std::string("no shader blob"));
    return *sh;
}

std::expected<std::unique_ptr<GpuCompositor>, std::string> GpuCompositor::new_shared(std::string name, uint32_t width,
                                                                                     uint32_t height, D3dDevice device,
                                                                                     bool pack,
                                                                                     SenderRegistrar registrar) {
    // The device is its own immediate context on this layer.
    if (!device) return std::unexpected(std::string("GetImmediateContext: no device"));
    return create(std::move(name), width, height, std::move(device), pack, std::move(registrar));
}

std::expected<std::unique_ptr<GpuCompositor>, std::string> GpuCompositor::create(std::string name, uint32_t width,
                                                                                 uint32_t height, D3dDevice device,
                                                                                 bool pack,
                                                                                 SenderRegistrar registrar) {
    // The object owns each resource as soon as it is made, so an early return on error releases
    // all that was built up to then.
    std::unique_ptr<GpuCompositor> g(new GpuCompositor());
    g->device_ = device;
    g->width_ = width;
    g->height_ = height;
    auto scope = device->lock();
    using gpu::Format, gpu::TextureDesc, gpu::Usage;
    constexpr uint32_t srv_rt = gpu::kBindShaderResource | gpu::kBindRenderTarget;
    auto tex = [&](const char* step, TextureDesc d) -> std::expected<gpu::TexturePtr, std::string> {
        auto t = device->create_texture(d);
        if (!t) return fail(step, t.error());
        return *t;
    };
    auto rtv = [&](const char* step, const gpu::TexturePtr& t) -> std::expected<gpu::RenderTargetPtr, std::string> {
        auto r = device->create_render_target(t);
        if (!r) return fail(step, r.error());
        return *r;
    };
// Unpacks an expected into var or returns its error from the enclosing function. It is a macro
// because a lambda could not return from create.
#define MIRUN_TRY(var, expr)                                \
    do {                                                    \
        auto r_ = (expr);                                   \
        if (!r_) return std::unexpected(std::move(r_.error())); \
        var = std::move(*r_);                               \
    } while (0)
    MIRUN_TRY(g->out_tex_, tex("CreateTexture2D(out)", {width, height, Format::bgra8, Usage::gpu, srv_rt, 0}));
    // With packing on, the shared texture has twice the output's height, matching pack_tex_,
    // because render copies one onto the other.
    MIRUN_TRY(g->share_tex_, tex("CreateTexture2D(share)", {width, pack ? height * 2 : height, Format::bgra8,
                                                            Usage::gpu, srv_rt, gpu::kMiscShared}));
    MIRUN_TRY(g->out_rtv_, rtv("CreateRenderTargetView", g->out_tex_));
    MIRUN_TRY(g->preview_tex_, tex("CreateTexture2D(preview)",
                                   {kPreviewW, kPreviewH, Format::bgra8, Usage::gpu, gpu::kBindRenderTarget, 0}));
    MIRUN_TRY(g->preview_rtv_, rtv("CreateRenderTargetView(preview)", g->preview_tex_));
    {
        auto v = device->create_shader_view(g->out_tex_);
        if (!v) return fail("CreateShaderResourceView(out)", v.error());
        g->out_srv_ = *v;
    }
    MIRUN_TRY(g->hit_tex_, tex("CreateTexture2D(hit)", {width, height, Format::r8, Usage::gpu, gpu::kBindRenderTarget, 0}));
    MIRUN_TRY(g->hit_rtv_, rtv("CreateRenderTargetView(hit)", g->hit_tex_));
    if (pack) {
        MIRUN_TRY(g->pack_tex_, tex("CreateTexture2D(pack)",
                                    {width, height * 2, Format::bgra8, Usage::gpu, gpu::kBindRenderTarget, 0}));
        MIRUN_TRY(g->pack_rtv_, rtv("CreateRenderTargetView(pack)", g->pack_tex_));
    }
    auto handle = device->shared_handle(*g->share_tex_);
    if (!handle) return fail("GetSharedHandle", handle.error());
    // Without a registrar sender_ stays null and render announces nothing. If a later step fails,
    // the destructor of the partly built object withdraws the registration again.
    if (registrar) {
        auto link = registrar(name, *handle, width, g->share_tex_->height(), 87);
        if (!link) return std::unexpected(link.error());
        g->sender_ = std::move(*link);
    }
    struct Entry {
        const char* entry;
        const char* step;
        gpu::ProgramPtr GpuCompositor::*slot;
    };
    const Entry pixel[] = {{"ps", "CreatePixelShader", &GpuCompositor::ps_},
                           {"ps_ring", "CreatePixelShader(ring)", &GpuCompositor::ps_ring_},
                           {"ps_namecard", "CreatePixelShader(namecard)", &GpuCompositor::ps_namecard_},
                           {"ps_bgvideo", "CreatePixelShader(bgvideo)", &GpuCompositor::ps_bgvideo_},
                           {"ps_pack", "CreatePixelShader(pack)", &GpuCompositor::ps_pack_},
                           {"ps_hit", "CreatePixelShader(hit)", &GpuCompositor::ps_hit_}};
    gpu::ShaderPtr vs;
    std::vector<gpu::ShaderPtr> compiled;
    MIRUN_TRY(vs, compile_shaders(device, "vs", "vs_5_0"));
    // All pixel shaders are compiled before any program is linked, and each is paired with the one
    // vertex shader. The table ties an entry point to its error text and its member, so a new
    // shader needs a row here.
    for (const auto& e : pixel) {
        gpu::ShaderPtr s;
        MIRUN_TRY(s, compile_shaders(device, e.entry, "ps_5_0"));
        compiled.push_back(std::move(s));
    }
    for (size_t i = 0; i < std::size(pixel); ++i) {
        auto p = device->link(vs, compiled[i]);
        if (!p) return fail(pixel[i].step, p.error());
        (*g).*(pixel[i].slot) = *p;
    }
    {
        auto s = device->create_sampler(gpu::Filter::linear);
        if (!s) return fail("CreateSamplerState", s.error());
        g->sampler_ = *s;
        // Eight slots of four floats, 8 x 4 x 4 = 128 bytes, which is what layer_constants fills.
        // A further slot needs a larger buffer.
        auto cb = device->create_constant_buffer(128);
        if (!cb) return fail("CreateBuffer(cbuf)", cb.error());
        g->cbuf_ = *cb;
        // Room for the four floats that render_hit_mask uploads for each layer.
        auto hb = device->create_constant_buffer(16);
        if (!hb) return fail("CreateBuffer(hit_cbuf)", hb.error());
        g->hit_cbuf_ = *hb;
    }
#undef MIRUN_TRY
    return g;
}

GpuCompositor::~GpuCompositor() {
    // Withdraw the sender before its texture goes.
    sender_.reset();
}

GpuCompositor::CacheSizes GpuCompositor::cache_sizes() const {
    return {shared_cache_.size(), upload_cache_.size(), device_srv_cache_.size(), badge_cache_.size(),
            namecard_cache_.size(), bg_image_cache_.size(), guide_cache_.size()};
}

// Returns the view of the texture kept under this key. Same size and format reuse the texture; any
// change builds a new one, which replaces the entry. The size check comes first because an upload
// reads w x h x 4 bytes from the buffer.
std::expected<gpu::ShaderViewPtr, std::string> GpuCompositor::upload_srv(uint64_t key, const PixelBuffer& pixels,
                                                                         uint32_t w, uint32_t h, PixelFormat format) {
    if (w == 0 || h == 0 || !buffer_holds(pixels, w, h))
        return fail("CreateTexture2D(upload)", gpu::gl_error_text(0x0501));
    auto it = upload_cache_.find(key);
    if (it != upload_cache_.end() && it->second.width == w && it->second.height == h && it->second.format == format) {
        // Uploads only when the buffer is not the one last sent, so an unchanged still costs
        // nothing. The entry is updated after the upload has succeeded, so a failed one is tried
        // again.
        if (it->second.pixels != pixels) {
            if (auto r = device_->update_texture(*it->second.texture, pixels->data(), w * 4); !r)
                return fail("UpdateSubresource(upload)", r.error());
            it->second.pixels = pixels;
        }
        return it->second.view;
    }
    gpu::TextureDesc d{w, h, gpu_format(format), gpu::Usage::gpu, gpu::kBindShaderResource, 0};
    auto t = device_->create_texture(d, pixels->data(), w * 4);
    if (!t) return fail("CreateTexture2D(upload)", t.error());
    auto v = device_->create_shader_view(*t);
    if (!v) return fail("CreateShaderResourceView(upload)", v.error());
    upload_cache_[key] = Upload{*t, *v, pixels, w, h, format};
    return *v;
}

// Finds the view for a layer, creating it on first use: a device texture first, then a shared
// handle, then pixels in memory. A layer with none of these is an error, which ends the whole
// render.
std::expected<gpu::ShaderViewPtr, std::string> GpuCompositor::layer_srv(const GpuLayer& layer) {
    if (layer.device_texture) {
        const gpu::Texture* id = layer.device_texture->texture.get();
        if (auto it = device_srv_cache_.find(id); it != device_srv_cache_.end()) return it->second;
        auto v = device_->create_shader_view(layer.device_texture->texture);
        if (!v) return fail("CreateShaderResourceView(hw_texture)", v.error());
        if (!*v) return std::unexpected(std::string("no hw srv"));
        log::debug(kTarget, "[hw_d3d11] layer_srv: created SRV from HW decoded texture ({}x{})",
                   layer.device_texture->texture->width(), layer.device_texture->texture->height());
        device_srv_cache_[id] = *v;
        return *v;
    }
    if (auto* s = std::get_if<SharedSource>(&layer.source)) {
        if (auto it = shared_cache_.find(s->handle); it != shared_cache_.end()) return it->second.view;
        auto t = device_->open_shared(s->handle);
        if (!t) return fail("OpenSharedResource", t.error());
        if (!*t) return std::unexpected(std::string("shared null"));
        auto v = device_->create_shader_view(*t);
        if (!v) return fail("CreateShaderResourceView", v.error());
        shared_cache_[s->handle] = Opened{*t, *v};
        return *v;
    }
    if (auto* p = std::get_if<PixelsSource>(&layer.source))
        return upload_srv(p->key, p->pixels, p->width, p->height, p->format);
    return std::unexpected(std::string("no srv"));
}

// Keyed by the address of the pixels. The entry holds on to those pixels, so the address cannot
// pass to another bitmap while it is cached. Null is never stored, so it misses the cache and ends
// in the error below.
std::expected<gpu::ShaderViewPtr, std::string> GpuCompositor::bitmap_srv(BitmapCache& cache, const Bitmap& bitmap) {
    const void* id = bitmap.pixels.get();
    if (auto it = cache.find(id); it != cache.end()) return it->second.texture.view;
    if (!bitmap.pixels) return std::unexpected(std::string("no bgra tex"));
    auto t = create_bgra_texture(device_, bitmap.width, bitmap.height, *bitmap.pixels);
    if (!t) return std::unexpected(t.error());
    // Copied before the texture is moved into the cache entry.
    auto view = t->view;
    cache[id] = BitmapEntry{bitmap.pixels, std::move(*t)};
    return view;
}

// Turns a rectangle in fractions into whole pixels, widened by one on each side and clipped to the
// target. x 0.25 and w 0.5 on a width of 1920 give 479 to 1441. An empty result means the
// rectangle is off the target, and callers skip the draw.
std::optional<gpu::Box> GpuCompositor::pixel_box(float x, float y, float w, float h, float grow, uint32_t tw,
                                                  uint32_t th) const {
    // Everything outside a draw's own rectangle is transparent, so the scissor only saves work.
    const float fw = static_cast<float>(tw), fh = static_cast<float>(th);
    float x0 = std::floor(x * fw - grow) - 1, y0 = std::floor(y * fh - grow) - 1;
    float x1 = std::ceil((x + w) * fw + grow) + 1, y1 = std::ceil((y + h) * fh + grow) + 1;
    // Only a NaN differs from itself. It falls back to the full target, since converting it to an
    // integer is undefined.
    if (!(x0 == x0) || !(x1 == x1) || !(y0 == y0) || !(y1 == y1)) return gpu::Box{0, 0, tw, th};
    // Clipped while still floating point, because a negative value cannot be converted to
    // unsigned.
    x0 = std::max(x0, 0.f);
    y0 = std::max(y0, 0.f);
    x1 = std::min(x1, fw);
    y1 = std::min(y1, fh);
    if (x1 <= x0 || y1 <= y0) return std::nullopt;
    return gpu::Box{static_cast<uint32_t>(x0), static_cast<uint32_t>(y0), static_cast<uint32_t>(x1),
                    static_cast<uint32_t>(y1)};
}

// Sets what changes from draw to draw; target, blending, viewport, sampler and the binding of
// cbuf_ must be in place already. The buffer is overwritten for each draw, and the scissor stays
// set until someone changes it.
void GpuCompositor::draw_quad(const gpu::ProgramPtr& ps, const LayerConstants& c, const gpu::ShaderViewPtr& view,
                              std::optional<gpu::Box> scissor) {
    device_->update_constants(*cbuf_, c.data(), sizeof(float) * c.size());
    device_->set_program(ps);
    device_->set_texture(0, view);
    device_->set_scissor(scissor);
    device_->draw(3);
}

// Draws in passes from back to front: background, guide, layers with their badges, rings, name
// cards. An error returns at once, leaving the output half drawn and the shared texture without
// this frame.
std::expected<void, std::string> GpuCompositor::render(const std::vector<GpuLayer>& layers) {
    auto scope = device_->lock();
    const float W = static_cast<float>(width_), H = static_cast<float>(height_);
    device_->clear(*out_rtv_, clear_color);
    device_->set_render_target(out_rtv_);
    device_->set_blend(gpu::kBlendOver);
    device_->set_viewport(0, 0, W, H);
    device_->set_sampler(0, sampler_);
    device_->set_constants(0, cbuf_);
    device_->set_program(ps_);
    const gpu::Box full{0, 0, width_, height_};

    // Keys seen in this frame, collected while drawing and used to prune the caches afterwards.
    // The background video adds its own here, since it shares two caches with the layers.
    std::vector<uint64_t> used_keys;
    std::vector<const gpu::Texture*> used_textures;
    std::vector<const void*> used_badges, used_cards;
    std::vector<uint32_t> used_handles;

    // Background: the video wins over the still image.
    auto rect_only = [](float x, float y, float w, float h) {
        LayerConstants c{};
        c[0] = x;
        c[1] = y;
        c[2] = w;
        c[3] = h;
        return c;
    };
    if (!std::holds_alternative<std::monostate>(bg_video)) {
        uint32_t vw = 0, vh = 0;
        // A placeholder that is never reported: with a zero width or height the draw below is
        // skipped too.
        std::expected<gpu::ShaderViewPtr, std::string> view = std::unexpected(std::string());
        if (auto* p = std::get_if<BgVideoPixels>(&bg_video)) {
            vw = p->width;
            vh = p->height;
            used_keys.push_back(p->key);
            if (vw && vh) view = upload_srv(p->key, p->pixels, vw, vh, p->format);
        } else if (auto* d = std::get_if<DeviceTexture>(&bg_video)) {
            vw = d->width;
            vh = d->height;
            used_textures.push_back(d->texture.get());
            if (vw && vh) {
                if (auto it = device_srv_cache_.find(d->texture.get()); it != device_srv_cache_.end()) {
                    view = it->second;
                } else {
                    auto v = device_->create_shader_view(d->texture);
                    if (!v) return fail("CreateShaderResourceView(bgvideo)", v.error());
                    if (!*v) return std::unexpected(std::string("no bgvideo srv"));
                    device_srv_cache_[d->texture.get()] = *v;
                    view = *v;
                }
            }
        }
        if (vw && vh) {
            if (!view) return std::unexpected(view.error());
            const float s = static_cast<float>(vw) / static_cast<float>(vh), o = W / std::max(H, 1.f);
            // Fills the output, keeps the video's aspect and lets the excess hang over evenly. A
            // 4:3 video on a 16:9 output has o / s = 1.333: the width is 1, the height 1.333 and y
            // -0.167, so top and bottom are cut off.
            LayerConstants c = o < s ? rect_only((1 - s / o) / 2, 0, s / o, 1) : rect_only(0, (1 - o / s) / 2, 1, o / s);
            draw_quad(ps_bgvideo_, c, *view, full);
        }
    } else if (bg_image && bg_image->width && bg_image->height) {
        auto view = bitmap_srv(bg_image_cache_, *bg_image);
        if (!view) return std::unexpected(view.error());
        // Keeps only the image in use, so replacing the background frees the texture of the
        // previous one.
        std::erase_if(bg_image_cache_, [&](const auto& kv) { return kv.first != bg_image->pixels.get(); });
        draw_quad(ps_namecard_, rect_only(0, 0, 1, 1), *view, full);
    }
    if (guide_image && guide_image->width && guide_image->height) {
        auto view = bitmap_srv(guide_cache_, *guide_image);
        if (!view) return std::unexpected(view.error());
        std::erase_if(guide_cache_, [&](const auto& kv) { return kv.first != guide_image->pixels.get(); });
        draw_quad(ps_namecard_, rect_only(0, 0, 1, 1), *view, full);
    } else if (!guide_image) {
        guide_cache_.clear();
    }

    for (const GpuLayer& l : layers) {
        const LayerConstants c = layer_constants(width_, height_, l);
        if (auto* p = std::get_if<PixelsSource>(&l.source)) used_keys.push_back(p->key);
        if (auto* s = std::get_if<SharedSource>(&l.source)) used_handles.push_back(s->handle);
        if (l.device_texture) used_textures.push_back(l.device_texture->texture.get());
        // The view is fetched even if the layer turns out to lie off the output, so a broken
        // source is reported wherever it is placed.
        auto view = layer_srv(l);
        if (!view) return std::unexpected(view.error());
        if (auto box = pixel_box(c[0], c[1], c[2], c[3], 0, width_, height_)) draw_quad(ps_, c, *view, box);
        // Drawn right after its own layer, so a later layer covers the badge as well. Rings and
        // name cards have passes of their own and lie above all layers.
        if (l.badge && l.badge->width && l.badge->height && l.badge_rect[2] > 0 && l.badge_rect[3] > 0) {
            used_badges.push_back(l.badge->pixels.get());
            auto bv = bitmap_srv(badge_cache_, *l.badge);
            if (!bv) return std::unexpected(bv.error());
            const auto& r = l.badge_rect;
            if (auto box = pixel_box(r[0], r[1], r[2], r[3], 0, width_, height_))
                draw_quad(ps_namecard_, rect_only(r[0], r[1], r[2], r[3]), *bv, box);
        }
    }
    // Pruning waits until all layers have been drawn, when the lists are complete.
    prune_to(upload_cache_, used_keys);
    prune_to(device_srv_cache_, used_textures);
    prune_to(badge_cache_, used_badges);
    // A shared texture stays open while its handle lives: a resized capture or a restarted sender
    // brings a new handle, and the old texture must not stay open with it.
    std::erase_if(shared_cache_, [&](const auto& kv) {
        return !contains(used_handles, kv.first) && !gpu::shared_handle_alive(kv.first);
    });

    for (const GpuLayer& l : layers) {
        // Written as a negated comparison so that a NaN width is skipped along with zero and
        // negative ones.
        if (l.mask == 0 || !(l.border_width > 0)) continue;
        // The ring program gets a layout of its own: from index 4 on, these values do not match
        // those of layer_constants. The bounce is applied again so that the ring moves with its
        // layer.
        LayerConstants c{};
        c[0] = l.rect[0];
        c[1] = l.rect[1] - l.bounce_px / std::max(H, 1.f);
        c[2] = l.rect[2];
        c[3] = l.rect[3];
        c[4] = W;
        c[5] = H;
        c[6] = static_cast<float>(l.mask);
        c[7] = l.border_width;
        c[8] = l.border_radius;
        c[9] = l.ring_rgb[0] / 255.f;
        c[10] = l.ring_rgb[1] / 255.f;
        c[11] = l.ring_rgb[2] / 255.f;
        // The box grows by the ring's width plus one pixel, so the scissor does not cut a line
        // that runs outside the rectangle. The ring needs no texture.
        if (auto box = pixel_box(c[0], c[1], c[2], c[3], l.border_width + 1, width_, height_))
            draw_quad(ps_ring_, c, nullptr, box);
    }

    for (const GpuLayer& l : layers) {
        if (!l.namecard || !l.namecard->width || !l.namecard->height) continue;
        const auto& card = *l.namecard;
        used_cards.push_back(card.pixels.get());
        auto view = bitmap_srv(namecard_cache_, Bitmap{card.pixels, card.width, card.height});
        if (!view) return std::unexpected(view.error());
        const float bw = static_cast<float>(card.width), bh = static_cast<float>(card.height);
        const auto& at = l.namecard_rect ? *l.namecard_rect : l.rect;
        // Centres the card on the rectangle and rounds to whole pixels, as it is drawn at its own
        // size. With a rectangle from 480 to 1440 and a card 301 wide, 809.5 becomes 810.
        const float x = std::round(at[0] * W + at[2] * W / 2 - bw / 2);
        // The line that lies anchor pixels above the card's bottom edge ends up namecard_offset
        // above the rectangle's bottom. Bottom 1080, offset 20, height 100 and anchor 10 give y =
        // 1080 - 20 - 90 = 970, which puts that line at 1060.
        const float y = std::round((at[1] + at[3]) * H - l.namecard_offset - (bh - card.anchor));
        const LayerConstants c = rect_only(x / W, y / H, bw / W, bh / H);
        if (auto box = pixel_box(c[0], c[1], c[2], c[3], 0, width_, height_)) draw_quad(ps_namecard_, c, *view, box);
    }
    prune_to(namecard_cache_, used_cards);
    // The last card's box would otherwise still limit whatever is drawn next.
    device_->set_scissor(std::nullopt);

    // pack_rtv_ exists only if packing was chosen at creation. The finished output is then drawn
    // once more into a target of twice the height, without blending, so that the values are stored
    // as they are.
    if (pack_rtv_) {
        device_->set_render_target(pack_rtv_);
        device_->set_blend(std::nullopt);
        device_->set_viewport(0, 0, W, 2 * H);
        draw_quad(ps_pack_, LayerConstants{}, out_srv_, std::nullopt);
        // Unbinds out_tex_, which is the render target of the next frame and must not be bound for
        // reading at the same time.
        device_->set_texture(0, nullptr);
        if (auto r = device_->copy_texture(*share_tex_, *pack_tex_); !r) return fail("CopyResource", r.error());
    } else {
        if (auto r = device_->copy_texture(*share_tex_, *out_tex_); !r) return fail("CopyResource", r.error());
    }
    // Submits the copy before the sender is told about the frame, so the announcement does not run
    // ahead of the work.
    device_->flush();
    if (sender_) sender_->frame_published(*device_, *share_tex_);
    return {};
}

// Draws each layer's shape with its index in place of colour. Blending is off, so a later layer
// overwrites an earlier one as it covers it on screen. Surplus layers or indices are ignored.
std::expected<void, std::string> GpuCompositor::render_hit_mask(const std::vector<GpuLayer>& layers,
                                                                const std::vector<uint8_t>& indices) {
    auto scope = device_->lock();
    // The background reads back as 255, so an index of 255 could not be told from "no layer".
    device_->clear(*hit_rtv_, {1, 1, 1, 1});
    device_->set_render_target(hit_rtv_);
    device_->set_blend(std::nullopt);
    device_->set_viewport(0, 0, static_cast<float>(width_), static_cast<float>(height_));
    device_->set_sampler(0, sampler_);
    device_->set_constants(0, cbuf_);
    device_->set_constants(1, hit_cbuf_);
    const size_t n = std::min(layers.size(), indices.size());
    for (size_t i = 0; i < n; ++i) {
        const LayerConstants c = layer_constants(width_, height_, layers[i]);
        auto view = layer_srv(layers[i]);
        if (!view) return std::unexpected(view.error());
        // The target stores eight bits per pixel, so dividing by 255 brings the index back
        // exactly: 3 becomes 3 / 255 and is read as byte 3.
        const float h[4] = {static_cast<float>(indices[i]) / 255.f, 0, 0, 0};
        device_->update_constants(*hit_cbuf_, h, sizeof h);
        if (auto box = pixel_box(c[0], c[1], c[2], c[3], 0, width_, height_)) draw_quad(ps_hit_, c, *view, box);
    }
    device_->set_scissor(std::nullopt);
    device_->flush();
    return {};
}

namespace {

// A staging copy has the same size and format but no binding or sharing flags, since it serves
// only to be mapped by the CPU.
gpu::TextureDesc staging_like(const gpu::Texture& t) {
    gpu::TextureDesc d = t.desc();
    d.usage = gpu::Usage::staging;
    d.bind = 0;
    d.misc = 0;
    return d;
}

// Rows of width x bpp bytes, top first, whatever the mapped pitch.
std::vector<uint8_t> copy_rows(const gpu::Mapped& m, uint32_t width, uint32_t height, uint32_t bpp) {
    const size_t row = static_cast<size_t>(width) * bpp;
    std::vector<uint8_t> out(row * height, 0);
    for (uint32_t y = 0; y < height; ++y) std::memcpy(out.data() + y * row, m.data + static_cast<size_t>(y) * m.row_pitch, row);
    return out;
}

}  // namespace

std::expected<std::vector<uint8_t>, std::string> GpuCompositor::readback_hit_mask() {
    auto scope = device_->lock();
    auto st = device_->create_texture(staging_like(*hit_tex_));
    if (!st) return fail("CreateTexture2D(hit staging)", st.error());
    if (!*st) return std::unexpected(std::string("no hit staging"));
    if (auto r = device_->copy_texture(**st, *hit_tex_); !r) return fail("Map(hit)", r.error());
    auto m = device_->map_read(**st);
    if (!m) return fail("Map(hit)", m.error());
    // The rows are copied out before unmapping, after which the mapped pointer is no longer valid.
    auto bytes = copy_rows(*m, width_, height_, 1);
    device_->unmap(**st);
    return bytes;
}

std::expected<base::VideoFrame, std::string> GpuCompositor::readback_output(const gpu::TexturePtr& texture) {
    if (!texture) return fail("CreateTexture2D(staging)", gpu::gl_error_text(0x0501));
    // Four bytes a pixel are copied per row; a narrower texture would be over-read.
    if (gpu::bytes_per_pixel(texture->desc().format) != 4)
        return fail("CreateTexture2D(staging)", gpu::gl_error_text(0x0500));
    gpu::TexturePtr fresh;  // rare callers: no staging texture is kept
    return read_through(fresh, texture, "CreateTexture2D(staging)", "no staging", "Map");
}

// Copies the source into a staging texture, maps that and returns the rows as BGRA. An empty
// staging pointer is filled on the first call and reused afterwards, so a caller that keeps it
// must pass a source of the same size and format each time.
std::expected<base::VideoFrame, std::string> GpuCompositor::read_through(gpu::TexturePtr& staging,
                                                                         const gpu::TexturePtr& source,
                                                                         const char* create_step,
                                                                         const char* none_text, const char* map_step) {
    auto scope = device_->lock();
    if (!staging) {
        auto st = device_->create_texture(staging_like(*source));
        if (!st) return fail(create_step, st.error());
        if (!*st) return std::unexpected(std::string(none_text));
        staging = *st;
    }
    if (auto r = device_->copy_texture(*staging, *source); !r) return fail(map_step, r.error());
    auto m = device_->map_read(*staging);
    if (!m) return fail(map_step, m.error());
    base::VideoFrame f;
    f.width = source->width();
    f.height = source->height();
    f.format = base::kFormatBgra;
    f.data = copy_rows(*m, f.width, f.height, 4);
    device_->unmap(*staging);
    return f;
}

// Reads the plain output, not the packed one, so the frame has the compositor's own width and
// height.
std::expected<base::VideoFrame, std::string> GpuCompositor::readback_vcam_frame() {
    return read_through(out_staging_, out_tex_, "CreateTexture2D(out staging)", "no out staging", "Map(out)");
}

// Draws the finished output into the fixed preview size, stretched to fill it, so an output that
// is not 16:9 changes its proportions. Call it before readback_preview, which returns the picture
// left here.
std::expected<void, std::string> GpuCompositor::blit_preview() {
    auto scope = device_->lock();
    device_->clear(*preview_rtv_, {0, 0, 0, 0});
    device_->set_render_target(preview_rtv_);
    device_->set_blend(std::nullopt);
    device_->set_viewport(0, 0, kPreviewW, kPreviewH);
    device_->set_sampler(0, sampler_);
    device_->set_constants(0, cbuf_);
    LayerConstants c{};
    c[2] = 1;
    c[3] = 1;
    draw_quad(ps_namecard_, c, out_srv_, std::nullopt);
    // The output must not stay bound for reading when the next render draws into it.
    device_->set_texture(0, nullptr);
    device_->flush();
    return {};
}

std::expected<base::VideoFrame, std::string> GpuCompositor::readback_preview() {
    return read_through(preview_staging_, preview_tex_, "CreateTexture2D(preview staging)", "no preview staging",
                        "Map(preview)");
}

}  // namespace mirun::render
