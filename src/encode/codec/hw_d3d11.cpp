// The video processor's conversions and the system-memory device that runs them on the CPU.
#include "encode/codec/hw_d3d11.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "base/log.hpp"

namespace mirun::encode::hw {

// The cast makes a negative code print as the familiar unsigned hex, as in "bad input view
// (0x80070057)".
std::string PlatformError::text() const { return fmt::format("{} (0x{:08X})", message, static_cast<uint32_t>(code)); }

uint32_t nv12_stream_colour_space(bool full_range, bool bt709) {
    return 16 + 16 * uint32_t(full_range) + 4 * uint32_t(bt709);
}
// The range bits are fixed at 2, full range, because BGRA output uses the whole 0 to 255; only the
// matrix bit varies.
uint32_t bgra_output_colour_space(bool bt709) { return 32 + 4 * uint32_t(bt709); }

// A decoder's surface can be larger than its picture, so the rectangle covers the picture and
// leaves the padding out: a 64x48 picture in a 64x52 surface gives {0, 0, 64, 48}. A texture side
// of 0 counts as 1.
Rect nv12_source_rect(uint32_t in_width, uint32_t in_height, uint32_t tex_width, uint32_t tex_height) {
    tex_width = std::max<uint32_t>(tex_width, 1);
    tex_height = std::max<uint32_t>(tex_height, 1);
    return {0, 0, std::min(in_width, tex_width), std::min(in_height, tex_height)};
}

// Moves the origin back until at least two pixels remain on each axis, if the input has that many,
// then trims the size to what is left. With in_width 100, x 150 and w 40, left becomes 98 and the
// width 2. A crop of zero width or height stays empty, and clip_blit refuses it later.
SourceRect source_rect_from_crop(const PixelCrop& crop, uint32_t in_width, uint32_t in_height) {
    // Subtraction that stops at 0. With plain unsigned arithmetic a 1-pixel input would give 1 - 2
    // = 4294967295, left could pass the edge, and in_width - left would wrap too.
    auto sub = [](uint32_t a, uint32_t b) { return b > a ? 0u : a - b; };
    uint32_t left = std::min(crop.x, sub(in_width, 2));
    uint32_t top = std::min(crop.y, sub(in_height, 2));
    return {left, top, std::min(crop.w, in_width - left), std::min(crop.h, in_height - top)};
}

// NV12 sides must be even because one U and V pair covers 2x2 pixels, and the plane sizes are
// computed with height / 2.
std::expected<void, PlatformError> check_texture_desc(uint32_t width, uint32_t height, uint32_t format,
                                                      uint32_t array_size) {
    bool ok = width > 0 && height > 0 && array_size > 0 && (format == kDxgiBgra || format == kDxgiNv12);
    if (format == kDxgiNv12) ok = ok && width % 2 == 0 && height % 2 == 0;
    if (!ok) return std::unexpected(PlatformError{kEInvalidArg, "unsupported texture description"});
    return {};
}

namespace {
// The memory device's blit ignores this handle; its rectangles and colour words arrive in
// BltParams.
struct ContentProcessor : VideoProcessorHandle {
    ContentDesc desc;
};
}  // namespace

std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> content_processor(const ContentDesc& desc) {
    if (!desc.in_width || !desc.in_height || !desc.out_width || !desc.out_height)
        return std::unexpected(PlatformError{kEInvalidArg, "empty video processor size"});
    auto vp = std::make_unique<ContentProcessor>();
    vp->desc = desc;
    return vp;
}

// Trims only the right and bottom edges, so a rectangle that starts beyond its texture ends up
// empty and is refused. Source and destination are trimmed separately, which can change the scale:
// source 0 to 100 on an 80-pixel texture, drawn to 0 to 50, maps 80 pixels onto 50. Success
// guarantees the non-empty extents that map_axis divides by.
std::expected<BltParams, PlatformError> clip_blit(const BltParams& p, const HwTexture& src, const HwTexture& dst) {
    BltParams q = p;
    q.source.right = std::min(q.source.right, src.width());
    q.source.bottom = std::min(q.source.bottom, src.height());
    q.dest.right = std::min(q.dest.right, dst.width());
    q.dest.bottom = std::min(q.dest.bottom, dst.height());
    if (q.source.left >= q.source.right || q.source.top >= q.source.bottom || q.dest.left >= q.dest.right ||
        q.dest.top >= q.dest.bottom)
        return std::unexpected(PlatformError{kEInvalidArg, "empty blit rectangle"});
    return q;
}

std::expected<std::unique_ptr<HwVideoProcessor>, PlatformError> HwVideoProcessor::create(
    std::shared_ptr<HwDevice> device, uint32_t in_width, uint32_t in_height, uint32_t out_width, uint32_t out_height) {
    if (!device) return std::unexpected(PlatformError{kEPointer, "no video device"});
    // Taken after the null check and held until return, so it covers the device call.
    VideoCtxGuard guard;
    auto handle = device->create_video_processor({in_width, in_height, out_width, out_height, 60});
    if (!handle) return std::unexpected(handle.error());
    // A device can report success and still hand back a null pointer; it is caught here, before
    // handle() is used by a blit.
    if (!*handle) return std::unexpected(PlatformError{kEPointer, "CreateVideoProcessor returned no object"});
    auto vp = std::make_unique<HwVideoProcessor>();
    vp->in_width = in_width;
    vp->in_height = in_height;
    vp->out_width = out_width;
    vp->out_height = out_height;
    vp->handle_ = std::move(*handle);
    return vp;
}

// The views are made for this one call and released on return. Input is taken from slice 0, while
// slice selects the target in the NV12 array.
std::expected<void, PlatformError> process_bgra_to_nv12(HwVideoProcessor& vp, HwDevice& device, const HwTexture& input,
                                                        HwTexture& surface, uint32_t slice) {
    VideoCtxGuard guard;
    auto in_view = device.create_input_view(vp.handle(), input, 0);
    if (!in_view) return std::unexpected(in_view.error());
    auto out_view = device.create_output_view(vp.handle(), surface, slice);
    if (!out_view) return std::unexpected(out_view.error());
    BltParams p;
    // The crop is stored as origin and size but BltParams wants edges, so {13, 7, 51, 33} becomes
    // left 13, top 7, right 64, bottom 40.
    if (vp.source_rect)
        p.source = {vp.source_rect->left, vp.source_rect->top, vp.source_rect->left + vp.source_rect->width,
                    vp.source_rect->top + vp.source_rect->height};
    else
        p.source = {0, 0, vp.in_width, vp.in_height};
    p.dest = {0, 0, vp.out_width, vp.out_height};
    // The word of the YUV side decides the conversion: the memory device reads the output word in
    // this direction and the stream word in the other.
    p.stream_colour_space = kEncodeColourSpace;
    p.output_colour_space = kEncodeColourSpace;
    return device.video_blt(vp.handle(), **in_view, **out_view, p);
}

// Each call creates its own output texture, so a frame returned earlier is not overwritten by the
// next one.
std::expected<std::shared_ptr<HwTexture>, PlatformError> process_nv12_to_bgra(HwVideoProcessor& vp, HwDevice& device,
                                                                             const HwTexture& input, uint32_t slice,
                                                                             bool full_range, bool bt709) {
    auto out = device.create_texture(vp.out_width, vp.out_height, kDxgiBgra, 1);
    if (!out) return std::unexpected(out.error());
    VideoCtxGuard guard;
    auto in_view = device.create_input_view(vp.handle(), input, slice);
    if (!in_view) return std::unexpected(in_view.error());
    auto out_view = device.create_output_view(vp.handle(), **out, 0);
    if (!out_view) return std::unexpected(out_view.error());
    BltParams p;
    // Uses the processor's picture size, limited by the real surface, so that alignment rows are
    // not scaled into the output.
    p.source = nv12_source_rect(vp.in_width, vp.in_height, input.width(), input.height());
    p.dest = {0, 0, vp.out_width, vp.out_height};
    p.stream_colour_space = nv12_stream_colour_space(full_range, bt709);
    p.output_colour_space = bgra_output_colour_space(bt709);
    if (auto r = device.video_blt(vp.handle(), **in_view, **out_view, p); !r) return std::unexpected(r.error());
    return *out;
}

void enable_multithread_protection(HwDevice& device) { device.enable_multithread_protection(); }

// Logs statistics for slice 0 only. The counters run over bytes, not pixels; a sum of 0 means that
// every examined byte was zero.
void dump_texture(HwDevice& device, const HwTexture& texture, std::string_view label) {
    auto mapped = device.read_back(texture, 0);
    if (!mapped) {
        base::log::error(kHwTarget, "[{}] Failed to map staging texture: {}", label, mapped.error().text());
        return;
    }
    const uint32_t w = texture.width(), h = texture.height();
    const size_t examined_row = texture.format() == kDxgiNv12 ? w + w / 2 : size_t(w) * 4;
    uint64_t non_zero = 0, sum = 0, examined = 0;
    for (uint32_t y = 0; y < h; ++y) {
        size_t at = size_t(y) * mapped->pitch;
        for (size_t i = 0; i < examined_row && at + i < mapped->bytes.size(); ++i) {
            uint8_t b = mapped->bytes[at + i];
            non_zero += b != 0;
            sum += b;
            ++examined;
        }
    }
    base::log::debug(kHwTarget, "[{}] Texture Dump - Size: {}x{}, Format: {}, Non-Zero Pixels: {}/{}, Sum: {}", label, w,
                     h, texture.format(), non_zero, examined, sum);
}

// --- the system-memory device ---

MemoryTexture::MemoryTexture(uint32_t w, uint32_t h, uint32_t format, uint32_t slices)
    : width_(w), height_(h), format_(format), slices_(slices) {
    // One zeroed block holds the slices back to back. slice_bytes() depends on width_, height_ and
    // format_, which the initialiser list has already set.
    bytes_.assign(slice_bytes() * slices_, 0);
}

// A 64x48 slice takes 3072 + 1536 = 4608 bytes as NV12 and 12288 as BGRA.
size_t MemoryTexture::slice_bytes() const {
    if (format_ == kDxgiNv12) return size_t(width_) * height_ + size_t(width_) * (height_ / 2);
    return size_t(width_) * height_ * 4;
}

namespace {

using MemoryView = SliceView<MemoryTexture>;

// Matrix and range of a YUV side from its colour-space word.
struct Yuv {
    // The weights of red and blue in luma; green's weight is derived as 1 - kr - kb.
    double kr, kb;
    bool full;
};
// Word 36 gives bit 2 set and range 36 >> 4 = 2, so BT.709 full. Word 16 gives BT.601 limited. A
// range value other than 2 counts as limited.
Yuv yuv_of(uint32_t word) {
    bool bt709 = (word >> 2) & 1;
    bool full = ((word >> 4) & 3) == 2;
    return bt709 ? Yuv{0.2126, 0.0722, full} : Yuv{0.299, 0.114, full};
}

// Clamps before narrowing: 259.6 becomes 255, where a bare cast of 260 would wrap to 4.
uint8_t clamp8(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

// Nearest source pixel of destination pixel d along one axis: the one under d's centre. In
// integers, so the shader passes of the gpu device pick exactly the same pixels.
uint32_t map_axis(uint32_t d, uint32_t dst0, uint32_t dst1, uint32_t src0, uint32_t src1) {
    // Both ranges must be non-empty. Shrinking 99 pixels to 50, d = 0 gives 1 * 99 / 100 = 0 and d
    // = 49 gives 99 * 99 / 100 = 98, the last pixel. The product is formed in 64 bits so that
    // large sizes do not overflow.
    uint64_t s = src0 + (uint64_t(2 * (d - dst0) + 1) * (src1 - src0)) / (2 * uint64_t(dst1 - dst0));
    return std::min(static_cast<uint32_t>(s), src1 - 1);
}

// Walks the destination in 2x2 blocks, writing four luma bytes and one averaged chroma pair for
// each. The scaling happens in rgb_at, so chroma is averaged over the scaled picture, not over the
// source.
void bgra_to_nv12(const MemoryTexture& in, MemoryTexture& out, uint32_t out_slice, const BltParams& p) {
    const Yuv m = yuv_of(p.output_colour_space);
    const uint8_t* src = in.slice(0);
    uint8_t* y_plane = out.slice(out_slice);
    uint8_t* uv_plane = y_plane + size_t(out.width()) * out.height();
    const uint32_t w = out.width();
    auto rgb_at = [&](uint32_t x, uint32_t y, double rgb[3]) {
        uint32_t sx = map_axis(x, p.dest.left, p.dest.right, p.source.left, p.source.right);
        uint32_t sy = map_axis(y, p.dest.top, p.dest.bottom, p.source.top, p.source.bottom);
        const uint8_t* px = src + (size_t(sy) * in.width() + sx) * 4;
        // Pixels are stored as B, G, R, A; they are reversed here and alpha is dropped.
        rgb[0] = px[2];
        rgb[1] = px[1];
        rgb[2] = px[0];
    };
    const double kg = 1 - m.kr - m.kb;
    for (uint32_t y = p.dest.top; y < p.dest.bottom && y < out.height(); y += 2) {
        for (uint32_t x = p.dest.left; x < p.dest.right && x < w; x += 2) {
            double cb = 0, cr = 0;
            int n = 0;
            for (uint32_t dy = 0; dy < 2; ++dy)
                for (uint32_t dx = 0; dx < 2; ++dx) {
                    // At an odd right or bottom edge the last pixel is repeated: with right = 5
                    // the block at x = 4 samples column 4 twice. This keeps the luma writes inside
                    // the rectangle, and n is still 4.
                    uint32_t px = std::min(x + dx, p.dest.right - 1), py = std::min(y + dy, p.dest.bottom - 1);
                    double rgb[3];
                    rgb_at(px, py, rgb);
                    double luma = m.kr * rgb[0] + kg * rgb[1] + m.kb * rgb[2];
                    // Limited range squeezes 0 to 255 into 16 to 235, so white is 16 + 219 = 235.
                    y_plane[size_t(py) * w + px] = clamp8(m.full ? luma : 16 + luma * 219 / 255);
                    // The divisor brings the difference to at most 127.5 either way. Pure blue in
                    // BT.709 has luma 18.4, and (255 - 18.4) / 1.8556 = 127.5.
                    cb += (rgb[2] - luma) / (2 * (1 - m.kb));
                    cr += (rgb[0] - luma) / (2 * (1 - m.kr));
                    ++n;
                }
            cb /= n;
            cr /= n;
            double scale = m.full ? 1.0 : 224.0 / 255.0;
            // Chroma rows are as wide as luma rows in bytes, at half the row count. With w = 64,
            // the block at x = 6, y = 4 lands at 2 * 64 + 6 = 134, U first and V after it.
            uint8_t* uv = uv_plane + size_t(y / 2) * w + (x & ~1u);
            // Pure blue gives 128 + 112 = 240 in limited range. In full range it gives 255.5,
            // which rounds to 256 and relies on the clamp.
            uv[0] = clamp8(128 + cb * scale);
            uv[1] = clamp8(128 + cr * scale);
        }
    }
}

// Scales luma and chroma by nearest pixel without interpolation, so the source pixels of a 2x2
// block share one colour pair.
void nv12_to_bgra(const MemoryTexture& in, uint32_t in_slice, MemoryTexture& out, const BltParams& p) {
    const Yuv m = yuv_of(p.stream_colour_space);
    const uint8_t* y_plane = in.slice(in_slice);
    // Chroma begins after the texture's full height, whatever the source rectangle says: at byte
    // 64 * 52 = 3328 for a 64x52 surface showing 48 rows.
    const uint8_t* uv_plane = y_plane + size_t(in.width()) * in.height();
    uint8_t* dst = out.slice(0);
    const double kg = 1 - m.kr - m.kb;
    for (uint32_t y = p.dest.top; y < p.dest.bottom && y < out.height(); ++y) {
        uint32_t sy = map_axis(y, p.dest.top, p.dest.bottom, p.source.top, p.source.bottom);
        for (uint32_t x = p.dest.left; x < p.dest.right && x < out.width(); ++x) {
            uint32_t sx = map_axis(x, p.dest.left, p.dest.right, p.source.left, p.source.right);
            double luma = y_plane[size_t(sy) * in.width() + sx];
            const uint8_t* uv = uv_plane + size_t(sy / 2) * in.width() + (sx & ~1u);
            double cb = uv[0] - 128.0, cr = uv[1] - 128.0;
            // Undoes the limited-range scaling: luma 16 becomes 0 and 235 becomes 255. Values
            // outside that band stay out of range here and are cut by clamp8 at the end.
            if (!m.full) {
                luma = (luma - 16) * 255 / 219;
                cb = cb * 255 / 224;
                cr = cr * 255 / 224;
            }
            double r = luma + 2 * (1 - m.kr) * cr;
            double b = luma + 2 * (1 - m.kb) * cb;
            // Solves the luma equation for green. It uses r and b before clamping, since clamped
            // values would shift green for strongly coloured pixels.
            double g = (luma - m.kr * r - m.kb * b) / kg;
            uint8_t* px = dst + (size_t(y) * out.width() + x) * 4;
            px[0] = clamp8(b);
            px[1] = clamp8(g);
            px[2] = clamp8(r);
            px[3] = 255;
        }
    }
}

// Null for a texture that belongs to another kind of device; callers turn that into an error.
const MemoryTexture* as_memory(const HwTexture& t) { return dynamic_cast<const MemoryTexture*>(&t); }

}  // namespace

std::expected<std::shared_ptr<HwTexture>, PlatformError> MemoryVideoDevice::create_texture(uint32_t width,
                                                                                          uint32_t height,
                                                                                          uint32_t format,
                                                                                          uint32_t array_size) {
    if (auto ok = check_texture_desc(width, height, format, array_size); !ok) return std::unexpected(ok.error());
    return std::make_shared<MemoryTexture>(width, height, format, array_size);
}

std::expected<std::unique_ptr<VideoProcessorHandle>, PlatformError> MemoryVideoDevice::create_video_processor(
    const ContentDesc& desc) {
    return content_processor(desc);
}

std::expected<std::unique_ptr<VideoView>, PlatformError> MemoryVideoDevice::create_input_view(VideoProcessorHandle&,
                                                                                             const HwTexture& texture,
                                                                                             uint32_t slice) {
    return slice_view<MemoryTexture>(texture, slice, "bad input view");
}

std::expected<std::unique_ptr<VideoView>, PlatformError> MemoryVideoDevice::create_output_view(VideoProcessorHandle&,
                                                                                              HwTexture& texture,
                                                                                              uint32_t slice) {
    return slice_view<MemoryTexture>(texture, slice, "bad output view");
}

std::expected<void, PlatformError> MemoryVideoDevice::video_blt(VideoProcessorHandle&, const VideoView& input,
                                                                const VideoView& output, const BltParams& p) {
    auto* in = dynamic_cast<const MemoryView*>(&input);
    auto* out = dynamic_cast<const MemoryView*>(&output);
    if (!in || !out) return std::unexpected(PlatformError{kEInvalidArg, "foreign view"});
    const MemoryTexture& src = *in->texture;
    auto& dst = const_cast<MemoryTexture&>(*out->texture);  // output views are made from writable textures
    // The conversions index pixels without further checks on the source, so they must be given the
    // clipped rectangles.
    auto clipped = clip_blit(p, src, dst);
    if (!clipped) return std::unexpected(clipped.error());
    const BltParams& q = *clipped;
    // The two formats choose the direction. The slice matters only on the NV12 side; BGRA is read
    // and written at slice 0. Equal formats are refused, so this is not a way to copy or scale a
    // texture.
    if (src.format() == kDxgiBgra && dst.format() == kDxgiNv12)
        bgra_to_nv12(src, dst, out->slice, q);
    else if (src.format() == kDxgiNv12 && dst.format() == kDxgiBgra)
        nv12_to_bgra(src, in->slice, dst, q);
    else
        return std::unexpected(PlatformError{kEInvalidArg, "unsupported conversion"});
    return {};
}

std::expected<HwDevice::Mapped, PlatformError> MemoryVideoDevice::read_back(const HwTexture& texture, uint32_t slice) {
    const MemoryTexture* t = as_memory(texture);
    if (!t || slice >= t->array_size()) return std::unexpected(PlatformError{kEInvalidArg, "bad texture"});
    Mapped m;
    // A copy, so later blits into the texture do not change what the caller holds.
    m.bytes.assign(t->slice(slice), t->slice(slice) + t->slice_bytes());
    m.pitch = t->format() == kDxgiNv12 ? t->width() : size_t(t->width()) * 4;
    return m;
}

std::expected<void, PlatformError> MemoryVideoDevice::upload(HwTexture& texture, uint32_t slice, const uint8_t* data,
                                                             size_t pitch) {
    auto* t = const_cast<MemoryTexture*>(as_memory(texture));
    if (!t || slice >= t->array_size()) return std::unexpected(PlatformError{kEInvalidArg, "bad texture"});
    const size_t row = t->format() == kDxgiNv12 ? t->width() : size_t(t->width()) * 4;
    // Counts chroma rows too: a 64x52 NV12 slice is 4992 / 64 = 78 rows, 52 of luma and 26 of
    // chroma. For BGRA it equals the height.
    const size_t rows = t->slice_bytes() / row;
    if (pitch < row) return std::unexpected(PlatformError{kEInvalidArg, "row pitch too small"});
    // Source rows may be padded, but chroma must follow the luma rows directly at the same pitch.
    // The caller must supply at least (rows - 1) * pitch + row bytes; the length is not passed in.
    for (size_t y = 0; y < rows; ++y) std::memcpy(t->slice(slice) + y * row, data + y * pitch, row);
    return {};
}

}  // namespace mirun::encode::hw
