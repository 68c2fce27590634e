// What a peer's packed 1280 x 720 avatar picture (sent as 1280 x 1440) costs the receiver each
// frame, old way (unpack 0: the whole packed frame converted to BGRA, unpacked texel by texel as
// the layer is laid) against new (unpack 1: the colour half converted and made straight with the
// grey half's luma as it is decoded, laid as a picture with alpha): decoding with the conversion,
// the conversion alone, and laying the layer over a canvas.
#include <benchmark/benchmark.h>

#include <cmath>

extern "C" {
#include <libswscale/swscale.h>
}

#include "app/compose/draw.hpp"
#include "base/log.hpp"
#include "encode/codec.hpp"
#include "encode/codec/alpha_unpack.hpp"
#include "encode/codec/bgra_to_i420.hpp"

namespace {

using namespace mirun;

constexpr uint32_t kW = 1280, kH = 720;

// An avatar over a clear ground: an opaque body with a soft edge, with or without a
// half-transparent veil across an eighth of the picture, and colour that moves with the frame.
std::vector<uint8_t> avatar_canvas(int frame, bool veil) {
    std::vector<uint8_t> c(size_t{kW} * kH * 4);
    const float cx = kW / 2.0f + frame * 4, cy = kH / 2.0f, r = kH * 0.4f;
    for (uint32_t y = 0; y < kH; ++y)
        for (uint32_t x = 0; x < kW; ++x) {
            uint8_t* p = &c[(size_t{y} * kW + x) * 4];
            p[0] = static_cast<uint8_t>(x * 3 + frame * 5);
            p[1] = static_cast<uint8_t>(y * 2 + x / 4);
            p[2] = static_cast<uint8_t>(255 - y + frame);
            const float edge = std::clamp((r - std::hypot(x - cx, y - cy)) / 6.0f, 0.0f, 1.0f);
            p[3] = veil && y > kH * 3 / 4 && y < kH * 7 / 8 ? 128
                                                            : static_cast<uint8_t>(std::lround(edge * 255));
        }
    return c;
}

// A second of the packed stream (with the veil or not), made once; none (and the benchmark
// skipped) without an encoder.
const std::vector<encode::AccessUnit>* packed_stream(benchmark::State& st, bool veil) {
    static const auto make = [](bool v) {
        base::log::set_filter("warn");
        auto enc = encode::Encoder::create(kW, 2 * kH, "bgra", kW, 2 * kH, 30, false, 4'000'000);
        std::vector<encode::AccessUnit> out;
        for (int i = 0; enc && i < 30; ++i)
            for (auto& au : enc->push_packing(avatar_canvas(i, v))) out.push_back(au);
        return out;
    };
    static const std::vector<encode::AccessUnit> units[2] = {make(false), make(true)};
    const auto& mine = units[veil];
    if (mine.empty()) st.SkipWithError("no encoder");
    return mine.empty() ? nullptr : &mine;
}

void arguments(benchmark::internal::Benchmark* b) {
    b->ArgNames({"unpack", "veil"});
    for (int veil : {0, 1})
        for (int unpack : {0, 1}) b->Args({unpack, veil});
    b->Unit(benchmark::kMillisecond);
}

void BM_PackedPeerDecode(benchmark::State& st) {
    const bool unpack = st.range(0) != 0;
    const auto* stream = packed_stream(st, st.range(1) != 0);
    if (!stream) return;
    const auto& units = *stream;
    auto dec = encode::Decoder::create(nullptr, true);
    std::vector<uint8_t> spare;
    size_t i = 0;
    for (auto _ : st) {
        if (i == units.size()) {  // over again from the IDR
            i = 0;
            dec = encode::Decoder::create(nullptr, true);
        }
        for (auto& pic : dec->decode_sw(units[i++].view(), std::move(spare), unpack))
            spare = std::move(pic.data);
        benchmark::DoNotOptimize(spare.data());
    }
}
BENCHMARK(BM_PackedPeerDecode)->Apply(arguments);

// The conversion the decoder does after decoding, on the packed frame's planes: the scaler on
// the whole frame, or on the colour half followed by the unpacking.
void BM_PackedPeerConvert(benchmark::State& st) {
    const bool unpack = st.range(0) != 0;
    const auto canvas = avatar_canvas(0, st.range(1) != 0);
    std::vector<uint8_t> y(size_t{kW} * kH * 2), u(y.size() / 4), v(y.size() / 4);
    encode::packed_to_i420(canvas.data(), size_t{kW} * 4, true, kW, kH,
                           {y.data(), u.data(), v.data(), int(kW), int(kW / 2), int(kW / 2)});
    const int rows = unpack ? kH : 2 * kH;
    SwsContext* sws = sws_getContext(kW, rows, AV_PIX_FMT_YUV420P, kW, rows, AV_PIX_FMT_BGRA, SWS_BILINEAR,
                                     nullptr, nullptr, nullptr);
    sws_setColorspaceDetails(sws, sws_getCoefficients(SWS_CS_ITU709), 1, sws_getCoefficients(SWS_CS_ITU709),
                             1, 0, 1 << 16, 1 << 16);
    std::vector<uint8_t> out(size_t{kW} * 4 * rows);
    const uint8_t* planes[3] = {y.data(), u.data(), v.data()};
    const int strides[3] = {int(kW), int(kW / 2), int(kW / 2)};
    uint8_t* dst[1] = {out.data()};
    const int dst_stride[1] = {int(kW * 4)};
    for (auto _ : st) {
        if (unpack)
            encode::packed_planes_to_bgra(sws, planes, strides, kW, 2 * kH, out.data(), true);
        else
            sws_scale(sws, planes, strides, 0, rows, dst, dst_stride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(sws);
}
BENCHMARK(BM_PackedPeerConvert)->Apply(arguments);

// The peer's layer laid over a 1280 x 720 canvas at half its width, as in a room of two, by the
// calling thread alone.
void BM_PackedPeerLayer(benchmark::State& st) {
    const bool unpack = st.range(0) != 0;
    const auto* stream = packed_stream(st, st.range(1) != 0);
    if (!stream) return;
    auto dec = encode::Decoder::create(nullptr, true);
    base::VideoFrame picture;
    for (size_t i = 0; i < 10; ++i)
        for (auto& pic : dec->decode_sw((*stream)[i].view(), {}, unpack))
            picture =
                base::VideoFrame{std::move(pic.data), pic.width, pic.height, base::kFormatBgra, pic.unpacked};
    app::LayerState layer = app::default_layer(app::LayerKind::peer, "peer:a", 0);
    layer.rect = {0.5f, 0.1f, 0.5f, 0.8f};
    layer.alpha_pack = !unpack;
    std::vector<uint8_t> canvas(size_t{kW} * kH * 4, 60), hit(size_t{kW} * kH);
    for (auto _ : st) {
        app::composite_layer({canvas.data(), kW, kH}, hit.data(), 0, &picture, layer);
        benchmark::DoNotOptimize(canvas.data());
    }
}
BENCHMARK(BM_PackedPeerLayer)->Apply(arguments);

}  // namespace

BENCHMARK_MAIN();
