// The video processor's blits as shader passes on the gpu layer.
#include "encode/codec/gpu_video_device.hpp"

#include <algorithm>
#include <cstring>

namespace mirun::encode::hw {

namespace gpu = platform::gpu;

namespace {

// Both passes draw one triangle over the whole target and work in whole pixels: gl_FragCoord's
// row is the memory row (row 0 on top, as everywhere on the gpu layer) and the source is read
// with texelFetch, so no filtering or half-texel offsets come into it.
constexpr std::string_view kSource = R"GLSL(
layout(std140) uniform C {
    ivec4 src_rect;  // left, top, right, bottom
    ivec4 dst_rect;
    ivec4 planes;    // luma rows of the NV12 input, luma rows of the NV12 output
    vec4 yuv;        // kr, kb, full range (1) or limited (0)
};

#ifdef MIRUN_VERTEX
void vs() {
    int i = gl_VertexID;
    vec2 p = vec2(float((i << 1) & 2), float(i & 2));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
#endif

#ifdef MIRUN_PIXEL
uniform highp sampler2D tex;

int map_axis(int d, int d0, int d1, int s0, int s1) {
    return min(s0 + ((2 * (d - d0) + 1) * (s1 - s0)) / (2 * (d1 - d0)), s1 - 1);
}
ivec2 source_of(ivec2 d) {
    return ivec2(map_axis(d.x, dst_rect.x, dst_rect.z, src_rect.x, src_rect.z),
                 map_axis(d.y, dst_rect.y, dst_rect.w, src_rect.y, src_rect.w));
}
bool outside(ivec2 p) {
    return p.x < dst_rect.x || p.x >= dst_rect.z || p.y < dst_rect.y || p.y >= dst_rect.w;
}
vec3 rgb_at(ivec2 d) {
    return texelFetch(tex, source_of(d), 0).rgb * 255.0;
}
float luma_of(vec3 c) {
    return dot(c, vec3(yuv.x, 1.0 - yuv.x - yuv.y, yuv.y));
}

vec4 to_nv12() {
    ivec2 f = ivec2(gl_FragCoord.xy);
    bool full = yuv.z > 0.5;
    if (f.y < planes.y) {
        if (outside(f)) discard;
        float y = luma_of(rgb_at(f));
        return vec4((full ? y : 16.0 + y * 219.0 / 255.0) / 255.0, 0.0, 0.0, 1.0);
    }
    // A chroma byte: U on even columns, V on odd ones, for the 2 x 2 block below it.
    ivec2 block = ivec2(f.x & ~1, (f.y - planes.y) * 2);
    if (outside(block)) discard;
    bool v = (f.x & 1) == 1;
    float sum = 0.0;
    for (int dy = 0; dy < 2; ++dy) {
        for (int dx = 0; dx < 2; ++dx) {
            vec3 c = rgb_at(min(block + ivec2(dx, dy), dst_rect.zw - 1));
            float y = luma_of(c);
            sum += v ? (c.r - y) / (2.0 * (1.0 - yuv.x)) : (c.b - y) / (2.0 * (1.0 - yuv.y));
        }
    }
    float scale = full ? 1.0 : 224.0 / 255.0;
    return vec4((128.0 + sum / 4.0 * scale) / 255.0, 0.0, 0.0, 1.0);
}

vec4 to_bgra() {
    ivec2 f = ivec2(gl_FragCoord.xy);
    if (outside(f)) discard;
    ivec2 s = source_of(f);
    ivec2 c = ivec2(s.x & ~1, planes.x + s.y / 2);
    float y = texelFetch(tex, s, 0).r * 255.0;
    float cb = texelFetch(tex, c, 0).r * 255.0 - 128.0;
    float cr = texelFetch(tex, c + ivec2(1, 0), 0).r * 255.0 - 128.0;
    if (yuv.z < 0.5) {
        y = (y - 16.0) * 255.0 / 219.0;
        cb *= 255.0 / 224.0;
        cr *= 255.0 / 224.0;
    }
    float r = y + 2.0 * (1.0 - yuv.x) * cr;
    float b = y + 2.0 * (1.0 - yuv.y) * cb;
    float g = (y - yuv.x * r - yuv.y * b) / (1.0 - yuv.x - yuv.y);
    return vec4(vec3(r, g, b) / 255.0, 1.0);
}
#endif
)GLSL";

// Mirrors the std140 block C in the shader: four 16-byte vectors with no padding between them.
// Order and types must change in both places together, since the bytes are uploaded as they are.
struct Constants {
    int32_t src_rect[4];
    int32_t dst_rect[4];
    int32_t planes[4];
    float yuv[4];
};

using GpuView = SliceView<GpuVideoTexture>;

// For steps that the gpu layer refused; arguments found wrong before any gpu work are reported as
// kEInvalidArg instead.
PlatformError failed(std::string_view step, const std::string& why) {
    return PlatformError{kEFail, fmt::format("{}: {}", step, why)};
}

// Null when the texture belongs to another kind of device, which callers have to check before use.
const GpuVideoTexture* as_gpu(const HwTexture& t) { return dynamic_cast<const GpuVideoTexture*>(&t); }

// Bytes of one slice's row and its rows in the read_back layout.
std::pair<size_t, uint32_t> slice_shape(const HwTexture& t) {
    // One byte a pixel, with the half-height chroma rows under the luma: 1280 x 720 gives rows of
    // 1280 bytes and 1080 of them. As BGRA the same size gives 5120 bytes and 720 rows.
    if (t.format() == kDxgiNv12) return {t.width(), t.height() + t.height() / 2};
    return {size_t(t.width()) * 4, t.height()};
}

}  // namespace

// What the blits share whatever their textures: one program for each direction of conversion, and
// the constants and sampler that both use.
struct GpuVideoDevice::Passes {
    gpu::ProgramPtr to_nv12, to_bgra;
    gpu::ConstantBufferPtr constants;
    gpu::SamplerPtr sampler;
};

GpuVideoDevice::GpuVideoDevice(gpu::DevicePtr device) : gpu_(std::move(device)) {}

// Defined here because destroying passes_ needs the complete Passes type.
GpuVideoDevice::~GpuVideoDevice() = default;

// Builds the passes on the first call and returns the same ones afterwards. passes_ is set only
// once every step has succeeded, so a failure leaves nothing half built and the next blit tries
// again. video_blt calls it with the gpu lock held.
std::expected<GpuVideoDevice::Passes*, PlatformError> GpuVideoDevice::passes() {
    if (passes_) return passes_.get();
    auto p = std::make_unique<Passes>();
    auto vs = gpu_->compile(kSource, "vs", gpu::ShaderStage::vertex);
    if (!vs) return std::unexpected(failed("video vertex shader", vs.error().system + " " + vs.error().log));
    // Both programs share the one vertex shader; each pair names a pixel entry point and the slot
    // in p that its linked program goes into.
    for (auto [entry, program] : {std::pair{"to_nv12", &p->to_nv12}, std::pair{"to_bgra", &p->to_bgra}}) {
        auto ps = gpu_->compile(kSource, entry, gpu::ShaderStage::pixel);
        if (!ps) return std::unexpected(failed(entry, ps.error().system + " " + ps.error().log));
        auto linked = gpu_->link(*vs, *ps);
        if (!linked) return std::unexpected(failed(entry, linked.error()));
        *program = std::move(*linked);
    }
    auto cb = gpu_->create_constant_buffer(sizeof(Constants));
    if (!cb) return std::unexpected(failed("video constants", cb.error()));
    p->constants = std::move(*cb);
    auto sampler = gpu_->create_sampler(gpu::Filter::point);
    if (!sampler) return std::unexpected(failed("video sampler", sampler.error()));
    p->sampler = std::move(*sampler);
    passes_ = std::move(p);
    return passes_.get();
}

// Lets an existing BGRA texture take part in blits as a single-slice video texture, without
// copying its pixels. Null, another format or a usage other than gpu is refused.
std::expected<std::shared_ptr<GpuVideoTexture>, PlatformError> GpuVideoDevice::wrap(gpu::TexturePtr bgra) {
    if (!bgra || bgra->desc().format != gpu::Format::bgra8 || bgra->desc().usage != gpu::Usage::gpu)
        return std::unexpected(PlatformError{kEInvalidArg, "not a BGRA texture"});
    // Read before the next statement moves bgra away.
    const uint32_t w = bgra->width(), h = bgra->height();
    return std::shared_ptr<GpuVideoTexture>(new GpuVideoTexture(w, h, kDxgiBgra, {std::move(bgra)}));
}

// Makes array_size separate textures, one for each slice, rather than one array texture. If one
// cannot be created, those already made are released with the vector and the caller gets only the
// error.
std::expected<std::shared_ptr<HwTexture>, PlatformError> GpuVideoDevice::create_texture(uint32_t width,
                                                                                       uint32_t height,
                                                                                       uint32_t format,
                                                                                       uint32_t array_size) {
    if (auto ok = check_texture_desc(width, height, format, array_size); !ok) return std::unexpected(ok.error());
    gpu::TextureDesc desc;
    desc.width = width;
    // NV12 is kept as one single-channel texture with the chroma rows below the luma, so 1920 x
    // 1080 becomes 1920 x 1620 in r8. The shaders, read_back and upload all rely on this layout.
    desc.height = format == kDxgiNv12 ? height + height / 2 : height;
    desc.format = format == kDxgiNv12 ? gpu::Format::r8 : gpu::Format::bgra8;
    // A slice may be the source of one blit and the target of another, so it needs both bindings.
    desc.bind = gpu::kBindShaderResource | gpu::kBindRenderTarget;
    std::vector<gpu::TexturePtr> slices;
    for (uint32_t i = 0; i < array_size; ++i) {
        auto t = gpu_->create_texture(desc);
        if (!t) return std::unexpected(failed("CreateTexture2D", t.error()));
        slices.push_back(std::move(*t));
    }
    return std::shared_ptr<HwTexture>(new GpuVideoTexture(width, height, format, std::move(slices)));
}

std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> GpuVideoDevice::create_video_processor(
    const ContentDesc& desc) {
    return content_processor(desc);
}

// The view depends only on the texture and the slice; the processor handle is not used, and the
// same goes for output views.
std::expected<std::unique_ptr<VideoView>, PlatformError> GpuVideoDevice::create_input_view(VideoProcessorHandle&,
                                                                                          const HwTexture& texture,
                                                                                          uint32_t slice) {
    return slice_view<GpuVideoTexture>(texture, slice, "bad input view");
}

std::expected<std::unique_ptr<VideoView>, PlatformError> GpuVideoDevice::create_output_view(VideoProcessorHandle&,
                                                                                           HwTexture& texture,
                                                                                           uint32_t slice) {
    return slice_view<GpuVideoTexture>(texture, slice, "bad output view");
}

// Validates the views, the rectangles and the format pair first, then takes the gpu lock and draws
// one pass from the input slice into the output slice. Nothing is drawn when an error is returned.
// The processor handle plays no part, as everything the pass needs comes from the views and p.
std::expected<void, PlatformError> GpuVideoDevice::video_blt(VideoProcessorHandle&, const VideoView& input,
                                                             const VideoView& output, const BltParams& p) {
    auto* in = dynamic_cast<const GpuView*>(&input);
    auto* out = dynamic_cast<const GpuView*>(&output);
    if (!in || !out) return std::unexpected(PlatformError{kEInvalidArg, "foreign view"});
    const GpuVideoTexture& src = *in->texture;
    auto& dst = const_cast<GpuVideoTexture&>(*out->texture);  // output views are made from writable textures
    auto clipped = clip_blit(p, src, dst);
    if (!clipped) return std::unexpected(clipped.error());
    // The shader maps the centre of each destination pixel into the source rectangle. Four source
    // pixels shown on two give (1 * 4) / 4 = 1 and (3 * 4) / 4 = 3, so pixels 1 and 3 are taken
    // and nothing is blended.
    const Rect s = clipped->source, d = clipped->dest;
    // Only BGRA to NV12 and NV12 to BGRA exist; a plain copy or scale within one format is refused
    // below.
    const bool to_nv12 = src.format() == kDxgiBgra && dst.format() == kDxgiNv12;
    if (!to_nv12 && !(src.format() == kDxgiNv12 && dst.format() == kDxgiBgra))
        return std::unexpected(PlatformError{kEInvalidArg, "unsupported conversion"});
    // The YUV side's word says matrix and range; the RGB side is always 0-255.
    const uint32_t word = to_nv12 ? p.output_colour_space : p.stream_colour_space;
    // Bit 2 picks the BT.709 matrix over BT.601, and bits 4 and 5 holding 2 mean full range. A
    // word of 0x24 is therefore BT.709 at full range, while 0x14 is BT.709 at limited range, where
    // white gets luma 16 + 219 = 235 instead of 255.
    const bool bt709 = (word >> 2) & 1, full = ((word >> 4) & 3) == 2;
    // Both heights are always filled in, but each pass reads only the one of its NV12 side:
    // to_bgra the source's, to find the chroma rows, and to_nv12 the target's, to know where luma
    // ends.
    Constants c{{int32_t(s.left), int32_t(s.top), int32_t(s.right), int32_t(s.bottom)},
                {int32_t(d.left), int32_t(d.top), int32_t(d.right), int32_t(d.bottom)},
                {int32_t(src.height()), int32_t(dst.height()), 0, 0},
                {bt709 ? 0.2126f : 0.299f, bt709 ? 0.0722f : 0.114f, full ? 1.f : 0.f, 0.f}};

    // Held until return, so that building the passes, setting the pipeline state and drawing are
    // not interleaved with other users who take this lock.
    auto scope = gpu_->lock();
    auto passes = this->passes();
    if (!passes) return std::unexpected(passes.error());
    // A reference into the texture's own list: the render target made below stays with the slice
    // and is reused by later blits. The shader view of the source is made afresh each time.
    auto& target = dst.targets_[out->slice];
    if (!target) {
        auto rt = gpu_->create_render_target(dst.slice_texture(out->slice));
        if (!rt) return std::unexpected(failed("CreateVideoProcessorOutputView", rt.error()));
        target = std::move(*rt);
    }
    auto view = gpu_->create_shader_view(src.slice_texture(in->slice));
    if (!view) return std::unexpected(failed("CreateVideoProcessorInputView", view.error()));
    const auto& target_desc = target->texture()->desc();
    gpu_->set_render_target(target);
    // Covers the real texture rather than the picture: for NV12 that is one and a half times the
    // luma height, so a single draw writes both luma and chroma rows.
    gpu_->set_viewport(0, 0, float(target_desc.width), float(target_desc.height));
    // The shader discards pixels outside the destination rectangle, so no scissor is needed and
    // the rest of the target keeps what it held.
    gpu_->set_scissor(std::nullopt);
    gpu_->set_blend(std::nullopt);
    gpu_->set_program(to_nv12 ? (*passes)->to_nv12 : (*passes)->to_bgra);  // after the target: it picks the swizzle
    gpu_->update_constants(*(*passes)->constants, &c, sizeof c);
    gpu_->set_constants(0, (*passes)->constants);
    gpu_->set_texture(0, *view);
    gpu_->set_sampler(0, (*passes)->sampler);
    // No vertex buffer is needed: vertex numbers 0, 1 and 2 become the corners (-1, -1), (3, -1)
    // and (-1, 3), a triangle that contains the whole viewport.
    gpu_->draw(3);
    // Source and target are unbound so that the next pass can use them the other way round,
    // without a texture being bound for reading and writing at once.
    gpu_->set_texture(0, nullptr);
    gpu_->set_render_target(nullptr);
    gpu_->flush();
    return {};
}

// Copies the slice into a temporary staging texture and maps that, as the slice itself was not
// made for reading by the CPU. The result owns its bytes and stays valid after the texture changes
// or goes.
std::expected<HwDevice::Mapped, PlatformError> GpuVideoDevice::read_back(const HwTexture& texture, uint32_t slice) {
    const GpuVideoTexture* t = as_gpu(texture);
    if (!t || slice >= t->array_size()) return std::unexpected(PlatformError{kEInvalidArg, "bad texture"});
    const gpu::TexturePtr& src = t->slice_texture(slice);
    gpu::TextureDesc desc = src->desc();
    desc.usage = gpu::Usage::staging;
    // The copy is only mapped and never drawn with, so it takes the size and format of the source
    // but not its flags.
    desc.bind = 0;
    desc.misc = 0;
    auto scope = gpu_->lock();
    auto staging = gpu_->create_texture(desc);
    if (!staging) return std::unexpected(failed("Failed to create staging texture", staging.error()));
    if (auto r = gpu_->copy_texture(**staging, *src); !r) return std::unexpected(failed("CopyResource", r.error()));
    auto m = gpu_->map_read(**staging);
    if (!m) return std::unexpected(failed("Map", m.error()));
    // Tight rows, as the memory device gives them.
    const auto [row, rows] = slice_shape(*t);
    Mapped out;
    out.pitch = row;
    out.bytes.resize(row * rows);
    // The mapped rows may be padded, so source and destination advance by different steps: a BGRA
    // row 1000 pixels wide is 4000 bytes here even if the mapping spaces its rows 4096 apart.
    for (uint32_t y = 0; y < rows; ++y) std::memcpy(out.bytes.data() + y * row, m->data + size_t(y) * m->row_pitch, row);
    gpu_->unmap(**staging);
    return out;
}

// Replaces a whole slice. For NV12, data must hold the chroma rows straight after the luma rows at
// the same pitch, which makes height * 3 / 2 rows in all.
std::expected<void, PlatformError> GpuVideoDevice::upload(HwTexture& texture, uint32_t slice, const uint8_t* data,
                                                          size_t pitch) {
    const GpuVideoTexture* t = as_gpu(texture);
    if (!t || slice >= t->array_size()) return std::unexpected(PlatformError{kEInvalidArg, "bad texture"});
    if (pitch < slice_shape(*t).first) return std::unexpected(PlatformError{kEInvalidArg, "row pitch too small"});
    const size_t bpp = t->format() == kDxgiNv12 ? 1 : 4;
    // A BGRA row of 100 pixels needs 400 bytes: a pitch of 404 is accepted as one pixel of
    // padding, while 402 would end inside a pixel and is refused.
    if (pitch % bpp) return std::unexpected(PlatformError{kEInvalidArg, "row pitch not whole pixels"});
    if (auto r = gpu_->update_texture(*t->slice_texture(slice), data, static_cast<uint32_t>(pitch)); !r)
        return std::unexpected(failed("UpdateSubresource", r.error()));
    return {};
}

// Without a gpu device there is no video device either, so callers have to expect null. The result
// shares ownership of the device it is given.
std::shared_ptr<HwDevice> video_device_for(const gpu::DevicePtr& device) {
    if (!device) return nullptr;
    return std::make_shared<GpuVideoDevice>(device);
}

}  // namespace mirun::encode::hw
