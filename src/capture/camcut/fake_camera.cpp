/*
 * Loads a PNG into an opaque BGRA frame and hands out copies of it at a camera's pace. Loading
 * goes from header to size check to decoding, and each step can end it with an error text. Pacing
 * takes the current time from its caller and keeps its only state, the last emit time, in the
 * camera object.
 */
#include "capture/camcut/fake_camera.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <memory>
#include <spng.h>

namespace mirun::capture {

std::expected<base::VideoFrame, std::string> load_fake_camera_png(const std::string& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::unexpected(fmt::format("{}: {}", path, std::strerror(errno)));
    // Declared after the file so that it is destroyed first: the decoder goes away while the file
    // it reads from is still open.
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), &spng_ctx_free);
    if (!ctx) return std::unexpected("png: out of memory");
    spng_set_chunk_limits(ctx.get(), 64u << 20, 64u << 20);
    spng_set_png_file(ctx.get(), file.get());
    spng_ihdr ihdr{};
    if (int e = spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(spng_strerror(e));
    bool grey = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE || ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA;
    if (grey)
        return std::unexpected(fmt::format("unsupported png color type {}",
                                           ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE ? "Grayscale" : "GrayscaleAlpha"));
    // Palette, transparency and 16-bit samples all come out as 8-bit RGBA; alpha is dropped below.
    size_t size = 0;
    if (int e = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size)) return std::unexpected(spng_strerror(e));
    // Checked before anything is allocated. At 4 bytes a pixel, 4096 x 4096 is exactly 67,108,864
    // bytes and still passes.
    if (size > (64u << 20)) return std::unexpected("png: image exceeds the 64 MiB decoding limit");
    std::vector<uint8_t> rgba(size);
    if (int e = spng_decode_image(ctx.get(), rgba.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS))
        return std::unexpected(spng_strerror(e));
    base::VideoFrame frame;
    frame.width = ihdr.width;
    frame.height = ihdr.height;
    frame.format = base::kFormatBgra;
    frame.data.resize(size);
    // Red and blue trade places and alpha is overwritten: 200, 100, 50, 0 becomes 50, 100, 200,
    // 255. Colours are not blended with the old alpha.
    for (size_t i = 0; i + 3 < size; i += 4) {
        frame.data[i] = rgba[i + 2];
        frame.data[i + 1] = rgba[i + 1];
        frame.data[i + 2] = rgba[i];
        frame.data[i + 3] = 255;
    }
    return frame;
}

std::optional<base::VideoFrame> pace_fake_camera_frame(FakeCamera& camera, std::chrono::steady_clock::time_point now) {
    // The first call has no last emit time and passes. A gap of 32,999,999 ns is refused and one
    // of 33 ms passes; a reading earlier than the last emit is refused too.
    if (camera.last_emit && (now < *camera.last_emit || now - *camera.last_emit <= std::chrono::nanoseconds(32'999'999)))
        return std::nullopt;
    camera.last_emit = now;
    return camera.frame;
}

}  // namespace mirun::capture
