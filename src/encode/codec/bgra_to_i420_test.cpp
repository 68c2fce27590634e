extern "C" {
#include <libswscale/swscale.h>
}

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "encode/codec/bgra_to_i420.hpp"
#include "encode/codec/still_blocks.hpp"

namespace mirun::encode {
namespace {

struct Planes {
    uint32_t w, h;
    std::vector<uint8_t> y, u, v;
    Planes(uint32_t w_, uint32_t h_)
        : w(w_), h(h_), y(size_t{w_} * h_), u(size_t{(w_ + 1) / 2} * ((h_ + 1) / 2)), v(u.size()) {}
    I420Planes view() {
        const int cw = static_cast<int>((w + 1) / 2);
        return {y.data(), u.data(), v.data(), static_cast<int>(w), cw, cw};
    }
    bool operator==(const Planes&) const = default;
};

// Random pixels, or random 8 x 8 blocks of one colour each.
std::vector<uint8_t> random_pixels(uint32_t w, uint32_t h, uint32_t seed, bool blocks) {
    std::vector<uint8_t> px(size_t{w} * h * 4);
    auto rnd = [&] { return (seed = seed * 1103515245u + 12345u) >> 16 & 255; };
    for (auto& b : px) b = static_cast<uint8_t>(rnd());
    if (blocks)
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                std::copy_n(&px[((y & ~7u) * w + (x & ~7u)) * 4], 4, &px[(size_t{y} * w + x) * 4]);
    return px;
}

// BT.709 full range in floating point, chroma the mean of each block's pixels (edges repeated).
TEST(BgraToI420, MatchesTheBt709FullRangeRulesInBothByteOrdersAndOddSizes) {
    for (auto [w, h, bgra] : {std::tuple{64u, 8u, true}, std::tuple{37u, 5u, false}, std::tuple{2u, 1u, true},
                              std::tuple{1u, 3u, false}, std::tuple{35u, 7u, true}}) {
        const auto px = random_pixels(w, h, w * 31 + h, false);
        Planes out(w, h);
        bgra_to_i420(px.data(), size_t{w} * 4, bgra, w, h, out.view());
        auto rgb = [&](uint32_t x, uint32_t y) {
            const uint8_t* p = &px[(size_t{std::min(y, h - 1)} * w + std::min(x, w - 1)) * 4];
            return bgra ? std::array<double, 3>{double(p[2]), double(p[1]), double(p[0])}
                        : std::array<double, 3>{double(p[0]), double(p[1]), double(p[2])};
        };
        int worst = 0;
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x) {
                auto [r, g, b] = rgb(x, y);
                const double want = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                worst = std::max(worst, static_cast<int>(std::abs(out.y[size_t{y} * w + x] - want) + 0.5));
            }
        for (uint32_t y = 0; y < (h + 1) / 2; ++y)
            for (uint32_t x = 0; x < (w + 1) / 2; ++x) {
                double r = 0, g = 0, b = 0;
                for (uint32_t k = 0; k < 4; ++k) {
                    auto c = rgb(2 * x + k % 2, 2 * y + k / 2);
                    r += c[0] / 4, g += c[1] / 4, b += c[2] / 4;
                }
                const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
                const double cb = std::clamp((b - luma) / 1.8556 + 128, 0.0, 255.0);
                const double cr = std::clamp((r - luma) / 1.5748 + 128, 0.0, 255.0);
                const size_t at = size_t{y} * ((w + 1) / 2) + x;
                worst = std::max({worst, static_cast<int>(std::abs(out.u[at] - cb) + 0.5),
                                  static_cast<int>(std::abs(out.v[at] - cr) + 0.5)});
            }
        EXPECT_LE(worst, 1) << w << "x" << h << (bgra ? " B first" : " R first");
    }
}

// The scaler this replaces, set up as the encoder set it up, gives the same picture. Its chroma
// filter reaches past a 2 x 2 block, so chroma is compared inside blocks of one colour only.
TEST(BgraToI420, AgreesWithTheScalerItReplaces) {
    const uint32_t w = 96, h = 56;
    for (bool bgra : {true, false}) {
        const auto px = random_pixels(w, h, 99, true);
        Planes ours(w, h), theirs(w, h);
        bgra_to_i420(px.data(), size_t{w} * 4, bgra, w, h, ours.view());
        SwsContext* sws = sws_getContext(w, h, bgra ? AV_PIX_FMT_BGRA : AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P,
                                         SWS_BILINEAR, nullptr, nullptr, nullptr);
        ASSERT_TRUE(sws);
        const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
        sws_setColorspaceDetails(sws, bt709, 1, bt709, 1, 0, 1 << 16, 1 << 16);
        const uint8_t* src[4] = {px.data()};
        const int src_stride[4] = {static_cast<int>(w * 4)};
        auto view = theirs.view();
        uint8_t* dst[4] = {view.y, view.u, view.v};
        const int dst_stride[4] = {view.y_stride, view.u_stride, view.v_stride};
        ASSERT_GT(sws_scale(sws, src, src_stride, 0, static_cast<int>(h), dst, dst_stride), 0);
        sws_freeContext(sws);
        auto worst = [&](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
            const bool chroma = a.size() < size_t{w} * h;
            const uint32_t row = chroma ? w / 2 : w;
            int m = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                const uint32_t x = static_cast<uint32_t>(i % row), y = static_cast<uint32_t>(i / row);
                if (chroma && (x % 4 == 0 || x % 4 == 3 || y % 4 == 0 || y % 4 == 3)) continue;  // a block's edge
                m = std::max(m, std::abs(int(a[i]) - int(b[i])));
            }
            return m;
        };
        EXPECT_LE(worst(ours.y, theirs.y), 2) << bgra;
        EXPECT_LE(worst(ours.u, theirs.u), 2) << bgra;
        EXPECT_LE(worst(ours.v, theirs.v), 2) << bgra;
    }
}

// The packed frame as it was made before it was fused into the conversion: each colour byte
// round(c * a / 255) over black, then the alpha as opaque grey below.
std::vector<uint8_t> packed_frame(const std::vector<uint8_t>& canvas) {
    std::vector<uint8_t> out(canvas.size() * 2);
    for (size_t i = 0; i < canvas.size(); i += 4) {
        const uint32_t a = canvas[i + 3];
        for (int k = 0; k < 3; ++k) {
            out[i + k] = static_cast<uint8_t>(std::lround(canvas[i + k] * a / 255.0));
            out[canvas.size() + i + k] = static_cast<uint8_t>(a);
        }
        out[i + 3] = out[canvas.size() + i + 3] = 255;
    }
    return out;
}

// Converting a canvas as its AlphaPack frame in one pass gives the planes of converting the frame
// made first, to the byte: with transparent and opaque runs, in both byte orders, odd widths and
// one pair of rows.
TEST(BgraToI420, PackedCanvasGivesThePlanesOfItsPackedFrame) {
    for (auto [w, h, bgra] : {std::tuple{1280u, 720u, true}, std::tuple{37u, 6u, false}, std::tuple{2u, 2u, true},
                              std::tuple{33u, 2u, true}, std::tuple{64u, 48u, false}}) {
        auto canvas = random_pixels(w, h, w + 7 * h, false);
        // Runs of clear and opaque pixels, as a canvas around a cut-out has.
        for (size_t p = 0; p < canvas.size() / 4; ++p)
            if (p % 23 < 5) canvas[p * 4 + 3] = 0;
            else if (p % 23 < 12) canvas[p * 4 + 3] = 255;
        Planes fused(w, 2 * h), made(w, 2 * h);
        packed_to_i420(canvas.data(), size_t{w} * 4, bgra, w, h, fused.view());
        const auto frame = packed_frame(canvas);
        bgra_to_i420(frame.data(), size_t{w} * 4, bgra, w, 2 * h, made.view());
        EXPECT_EQ(fused.y, made.y) << w << "x" << h;
        EXPECT_EQ(fused.u, made.u) << w << "x" << h;
        EXPECT_EQ(fused.v, made.v) << w << "x" << h;
        // The row packer gives that same frame.
        std::vector<uint8_t> rows(frame.size());
        for (uint32_t y = 0; y < h; ++y)
            pack_alpha_row(canvas.data() + size_t{y} * w * 4, w, rows.data() + size_t{y} * w * 4,
                           rows.data() + (size_t{h} + y) * w * 4);
        EXPECT_EQ(rows, frame) << w << "x" << h;
    }
}

size_t blocks_of(uint32_t w, uint32_t h) { return size_t{(w + 15) / 16} * ((h + 15) / 16); }

// Converting over the picture before while marking what changes gives the very planes a plain
// conversion gives, picture after picture, whatever the size.
TEST(ConversionMarks, WatchedPlanesAreThePlainOnes) {
    for (auto [w, h, packed] : {std::tuple{64u, 32u, false}, std::tuple{37u, 5u, false}, std::tuple{40u, 18u, true},
                                std::tuple{33u, 6u, true}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << (packed ? " packed" : ""));
        const uint32_t out_h = packed ? 2 * h : h;
        Planes watched(w, out_h), plain(w, out_h);
        std::vector<uint8_t> changed(blocks_of(w, out_h));
        for (uint32_t i = 0; i < 3; ++i) {
            auto px = random_pixels(w, h, 7 + i, false);
            if (i == 2) px = random_pixels(w, h, 8, false);  // the same picture again
            const auto convert = packed ? packed_to_i420 : bgra_to_i420;
            convert(px.data(), size_t{w} * 4, true, w, h, watched.view(), changed.data(), nullptr);
            convert(px.data(), size_t{w} * 4, true, w, h, plain.view(), nullptr, nullptr);
            EXPECT_TRUE(watched == plain) << "picture " << i;
        }
    }
}

// Rows passed over because they came again leave the planes and the marks as converting them
// would, as the encoder drives the conversion: rows changed here and there, a picture again, one
// all new, and a picture converted without the rows held, after which nothing held is trusted.
TEST(ConversionMarks, RowsThatComeAgainAreLeftAsConvertingThemWould) {
    for (auto [w, h, packed] : {std::tuple{64u, 36u, false}, std::tuple{37u, 7u, false},
                                std::tuple{40u, 18u, true}, std::tuple{33u, 6u, true}}) {
        SCOPED_TRACE(testing::Message() << w << "x" << h << (packed ? " packed" : ""));
        const uint32_t out_h = packed ? 2 * h : h;
        const auto convert = packed ? packed_to_i420 : bgra_to_i420;
        StillBlocks blocks;
        Planes skipping(w, out_h), watched(w, out_h), plain(w, out_h);
        std::vector<uint8_t> changed(blocks_of(w, out_h));
        auto px = random_pixels(w, h, 11, false), held = px;
        const auto row_changed = [&](uint32_t y, uint32_t seed) {
            const auto fresh = random_pixels(w, 1, seed, false);
            std::copy(fresh.begin(), fresh.end(), px.begin() + size_t{y} * w * 4);
        };
        // Pictures changing everywhere rest the watch for a few (the encoder then converts them
        // plainly); every watched one is checked.
        int watched_pictures = 0;
        for (int i = 0; i < 24; ++i) {
            if (i % 6 == 1) row_changed(h - 1, 21 + i);
            if (i % 6 == 2) row_changed(1, 22 + i), row_changed(h / 2, 23 + i);
            if (i == 8) px = random_pixels(w, h, 24, false);
            if (i % 6 == 5) px[3] ^= 0x80;  // one alpha byte
            // Every seventh is converted without the rows held, as the scaler's path is, and the
            // picture after it is the one held: the planes hold another by then.
            const bool unheld = i % 7 == 3;
            if (unheld) held = px, row_changed(0, 40 + i);
            if (i % 7 == 4) px = held;
            SCOPED_TRACE(testing::Message() << "picture " << i);
            auto map = blocks.start(w, out_h);
            uint8_t* marks_at = map.empty() ? nullptr : map.data();
            convert(px.data(), size_t{w} * 4, true, w, h, skipping.view(), marks_at,
                    unheld ? nullptr : blocks.source());
            const std::vector<uint8_t> marks(map.begin(), map.end());
            (void)blocks.finish();
            std::fill(changed.begin(), changed.end(), 0);
            convert(px.data(), size_t{w} * 4, true, w, h, watched.view(), changed.data(), nullptr);
            convert(px.data(), size_t{w} * 4, true, w, h, plain.view(), nullptr, nullptr);
            EXPECT_TRUE(skipping == plain);
            if (marks_at && i > 0) {
                EXPECT_EQ(marks, changed);
                ++watched_pictures;
            }
        }
        EXPECT_GT(watched_pictures, 2);
    }
}

// A maker that keeps count says where its picture changed since the one before: the rows it leaves
// out are taken as held without a look (a row changed behind its back stays as it was), until a
// picture follows another than the one held, which is looked at whole again.
TEST(ConversionMarks, RowsAChangeLeavesOutAreTakenAsHeld) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "plain");
        constexpr uint32_t w = 40, h = 18;
        const uint32_t out_h = packed ? 2 * h : h;
        const auto convert = packed ? packed_to_i420 : bgra_to_i420;
        StillBlocks blocks;
        Planes kept(w, out_h), plain(w, out_h);
        auto px = random_pixels(w, h, 5, false);
        const auto row_changed = [&](uint32_t y, uint32_t seed) {
            const auto fresh = random_pixels(w, 1, seed, false);
            std::copy(fresh.begin(), fresh.end(), px.begin() + size_t{y} * w * 4);
        };
        const auto push = [&](const base::PictureChange& change) {
            auto map = blocks.start(w, out_h);
            ASSERT_FALSE(map.empty());
            blocks.source()->expect(change);
            convert(px.data(), size_t{w} * 4, true, w, h, kept.view(), map.data(), blocks.source());
            (void)blocks.finish();
            convert(px.data(), size_t{w} * 4, true, w, h, plain.view(), nullptr, nullptr);
        };
        auto change = base::PictureChange::fresh(h);
        push(change);
        EXPECT_TRUE(kept == plain);
        row_changed(4, 1), row_changed(5, 2);
        change = change.next({4, 6});
        push(change);
        EXPECT_TRUE(kept == plain) << "rows named changed are converted";
        push(change);
        EXPECT_TRUE(kept == plain) << "the same picture again";
        row_changed(4, 3), row_changed(10, 4);
        change = change.next({4, 5});
        push(change);
        EXPECT_FALSE(kept == plain) << "row 10 was not looked at";
        push(change.next({}));
        EXPECT_FALSE(kept == plain);
        push(base::PictureChange::fresh(h));
        EXPECT_TRUE(kept == plain) << "a picture that follows none is looked at whole";
        row_changed(10, 5);
        push({});
        EXPECT_TRUE(kept == plain) << "as is one whose maker keeps no count";
    }
}

// One pixel changed marks the block it lies in and no other, at edges too; in a packed canvas its
// alpha marks the block of its colour above and of its grey below.
TEST(ConversionMarks, APixelMarksItsBlocksAlone) {
    struct Case {
        const char* what;
        uint32_t w, h;
        bool packed;
        uint32_t x, y;
        int byte;  // which of its four bytes changes
        std::vector<size_t> blocks;
    } cases[] = {
        {"first pixel's blue", 40, 18, false, 0, 0, 0, {0}},
        {"last of a block's row", 40, 18, false, 15, 3, 1, {0}},
        {"next block", 40, 18, false, 16, 0, 2, {1}},
        {"partial edge block", 40, 18, false, 39, 17, 0, {5}},
        {"odd width's last column", 37, 18, false, 36, 9, 2, {2}},
        {"second row of blocks", 40, 18, false, 20, 16, 1, {4}},
        {"packed alpha", 40, 16, true, 20, 5, 3, {1, 4}},
        {"packed alpha, low half's second row", 40, 16, true, 3, 14, 3, {0, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t out_h = c.packed ? 2 * c.h : c.h;
        auto px = random_pixels(c.w, c.h, 3, false);
        for (size_t i = 3; i < px.size(); i += 4) px[i] = 200;  // a clear change of alpha shows in the colour
        Planes out(c.w, out_h);
        const auto convert = c.packed ? packed_to_i420 : bgra_to_i420;
        convert(px.data(), size_t{c.w} * 4, true, c.w, c.h, out.view(), nullptr, nullptr);
        px[(size_t{c.y} * c.w + c.x) * 4 + c.byte] ^= 0x40;
        std::vector<uint8_t> changed(blocks_of(c.w, out_h));
        convert(px.data(), size_t{c.w} * 4, true, c.w, c.h, out.view(), changed.data(), nullptr);
        std::vector<uint8_t> want(changed.size());
        for (size_t b : c.blocks) want[b] = 1;
        EXPECT_EQ(changed, want);
    }
}

}  // namespace
}  // namespace mirun::encode
