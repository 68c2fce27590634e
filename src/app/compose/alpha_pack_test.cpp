#include <gtest/gtest.h>

#include <cmath>

#include "app/compose/alpha_pack.hpp"
#include "app/compose/draw.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "encode/codec.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

class AlphaPackDecision : public ::testing::Test {
protected:
    // Both compositing paths unpack, so no GPU device is asked for.
    void SetUp() override { state->compose.send_composite_active = true; }
    void TearDown() override { base::env::unset_value("MIRUN_ALPHA_PACK_ASSUME_PEERS"); }
    std::shared_ptr<SharedState> state = SharedState::create();
};

TEST_F(AlphaPackDecision, FollowsWhatEveryPeerAnnounced) {
    auto now = Clock::now();
    decide_alpha_pack_at(*state, now);
    EXPECT_FALSE(state->compose.pack_requested) << "alone in a room";

    base::log::Capture logs;
    sync_alpha_pack_peers(*state, {"a", "b"});
    set_alpha_pack_capability(*state, "a", true);
    set_alpha_pack_capability(*state, "b", true);
    decide_alpha_pack_at(*state, now);
    decide_alpha_pack_at(*state, now);
    EXPECT_TRUE(state->compose.pack_requested);
    EXPECT_EQ(logs.count("alpha pack 判定: want=true peers=2 capable=2 unknown=0"), 1u);

    // A newcomer is waited for during its first second, then counts against packing.
    add_alpha_pack_peer(*state, "c");
    auto seen = state->compose.alpha_pack_state.lock()->peers.at("c").first_seen;
    decide_alpha_pack_at(*state, seen + 500ms);
    EXPECT_TRUE(state->compose.pack_requested);
    decide_alpha_pack_at(*state, seen + 1s);
    EXPECT_FALSE(state->compose.pack_requested);
    set_alpha_pack_capability(*state, "c", true);
    decide_alpha_pack_at(*state, seen + 2s);
    EXPECT_TRUE(state->compose.pack_requested);

    // Sharing turns it off; a departed peer counts until its entry goes.
    state->capture.share_on = true;
    decide_alpha_pack_at(*state, now);
    EXPECT_FALSE(state->compose.pack_requested);
    state->capture.share_on = false;
    set_alpha_pack_capability(*state, "b", false);
    mark_alpha_pack_peer_gone(*state, "b");
    decide_alpha_pack_at(*state, now);
    EXPECT_FALSE(state->compose.pack_requested);
    remove_alpha_pack_peer_if_gone(*state, "b");
    decide_alpha_pack_at(*state, now);
    EXPECT_TRUE(state->compose.pack_requested);

    reset_alpha_pack(*state);
    EXPECT_FALSE(state->compose.pack_requested);
    EXPECT_TRUE(state->compose.alpha_pack_state.lock()->peers.empty());
}

TEST_F(AlphaPackDecision, AssumeSwitchCountsEveryPeerCapable) {
    sync_alpha_pack_peers(*state, {"a"});
    set_alpha_pack_capability(*state, "a", false);
    decide_alpha_pack(*state);
    EXPECT_FALSE(state->compose.pack_requested);
    base::log::Capture logs;
    base::env::set_value("MIRUN_ALPHA_PACK_ASSUME_PEERS", "1");
    decide_alpha_pack(*state);
    EXPECT_TRUE(state->compose.pack_requested);
    EXPECT_TRUE(logs.contains("want=true peers=1 capable=1 unknown=0"));
}

TEST_F(AlphaPackDecision, LocalConditionsComeFirst) {
    sync_alpha_pack_peers(*state, {"a"});
    set_alpha_pack_capability(*state, "a", true);
    state->compose.pack_failed = true;
    decide_alpha_pack(*state);
    EXPECT_FALSE(state->compose.pack_requested);
    EXPECT_FALSE(alpha_pack_wanted(*state));
    state->compose.pack_failed = false;
    EXPECT_TRUE(alpha_pack_wanted(*state));
}

TEST(AlphaPackFrames, UnpackLevelsAndSizes) {
    // Top row: colour; bottom row: grey. w = 3, h = 1.
    base::VideoFrame packed{{200, 100, 50, 255, 7, 7, 7, 255, 64, 64, 64, 255,   //
                             255, 255, 255, 255, 10, 10, 10, 255, 128, 128, 128, 255},
                            3, 2, base::kFormatRgba};
    auto out = unpack_alpha_cpu(packed);
    ASSERT_EQ(out.height, 1u);
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin(), out.data.begin() + 4), (std::vector<uint8_t>{200, 100, 50, 255}));
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + 4, out.data.begin() + 8), (std::vector<uint8_t>{0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + 8, out.data.end()), (std::vector<uint8_t>{127, 127, 127, 128}));

    base::VideoFrame odd{std::vector<uint8_t>(4 * 5, 255), 1, 5, base::kFormatBgra};
    EXPECT_EQ(unpack_alpha_cpu(odd).height, 2u);
    base::VideoFrame one{{9, 9, 9, 9}, 1, 1, base::kFormatBgra};
    EXPECT_EQ(unpack_alpha_cpu(one).data, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(AlphaPackFrames, PackThenUnpackKeepsOpaqueColourAndAlpha) {
    std::vector<uint8_t> canvas{10, 20, 30, 255, 200, 100, 0, 0, 90, 180, 240, 128};
    std::vector<uint8_t> packed;
    pack_alpha_cpu(canvas, 3, 1, packed);
    EXPECT_EQ(packed, (std::vector<uint8_t>{10, 20, 30, 255, 0, 0, 0, 255, 45, 90, 120, 255,  //
                                            255, 255, 255, 255, 0, 0, 0, 255, 128, 128, 128, 255}));
    auto back = unpack_alpha_cpu({packed, 3, 2, base::kFormatBgra});
    EXPECT_EQ(std::vector<uint8_t>(back.data.begin(), back.data.begin() + 4), (std::vector<uint8_t>{10, 20, 30, 255}));
    EXPECT_EQ(back.data[7], 0);
    EXPECT_NEAR(back.data[11], 128, 1);
}

// An avatar's canvas: clear around an opaque body whose edge fades over a few pixels, a
// half-transparent band, and colour that varies in both directions and with the frame.
std::vector<uint8_t> avatar_canvas(uint32_t w, uint32_t h, int frame) {
    std::vector<uint8_t> c(size_t{w} * h * 4);
    const float cx = w / 2.0f + frame, cy = h / 2.0f, r = std::min(w, h) * 0.4f;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &c[(size_t{y} * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 3 + frame * 5);
            p[1] = static_cast<uint8_t>(y * 2 + x / 4);
            p[2] = static_cast<uint8_t>(255 - y);
            const float d = std::hypot(x - cx, y - cy);
            const float edge = std::clamp((r - d) / 6.0f, 0.0f, 1.0f);
            p[3] = y > h * 3 / 4 && y < h * 7 / 8 ? 128 : static_cast<uint8_t>(std::lround(edge * 255));
        }
    return c;
}

// A packed stream's picture unpacked as it is decoded is, byte for byte, the picture the receiver
// made before by converting the whole packed frame and unpacking that (the grey's luma is the
// level its conversion gave), and the compositor lays it the same way, with the layer's key off.
TEST(AlphaPackFrames, APictureUnpackedAsItIsDecodedIsTheWholeFrameUnpacked) {
    struct Case {
        uint32_t w, h;
        bool unpacked;
    } cases[] = {{1280, 720, true}, {640, 360, true}, {322, 180, true}, {96, 64, true},
                 {100, 45, false} /* halves sharing a chroma row stay whole */};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h);
        auto enc = encode::Encoder::create(c.w, 2 * c.h, "bgra", c.w, 2 * c.h, 30, false, 8'000'000);
        auto whole = encode::Decoder::create(nullptr, true), direct = encode::Decoder::create(nullptr, true);
        ASSERT_TRUE(enc && whole && direct);
        size_t pictures = 0;
        for (int i = 0; i < 3; ++i) {
            const auto canvas = avatar_canvas(c.w, c.h, i);
            for (const auto& au : enc->push_packing(canvas)) {
                auto a = whole->decode_sw(au.view());
                auto b = direct->decode_sw(au.view(), {}, true);
                ASSERT_EQ(a.size(), b.size());
                for (size_t k = 0; k < a.size(); ++k) {
                    ++pictures;
                    ASSERT_FALSE(a[k].unpacked);
                    for (size_t p = 3; p < a[k].data.size(); p += 4)
                        ASSERT_EQ(a[k].data[p], 255) << "pixel " << p / 4 << " of the whole frame left unwritten";
                    ASSERT_EQ(b[k].unpacked, c.unpacked);
                    if (!c.unpacked) {
                        EXPECT_EQ(a[k].data, b[k].data);
                        continue;
                    }
                    ASSERT_EQ(b[k].width, c.w);
                    ASSERT_EQ(b[k].height, c.h);
                    const base::VideoFrame packed_frame{std::move(a[k].data), c.w, 2 * c.h, base::kFormatBgra};
                    const auto old = unpack_alpha_cpu(packed_frame);
                    ASSERT_TRUE(old.data == b[k].data) << "the unpacked pictures differ";
                    // Laid by the compositor: the packed frame on its packed layer, the unpacked
                    // one on a layer with a green key, which it must not apply.
                    LayerState packed_layer = default_layer(LayerKind::peer, "peer:a", 0), keyed = packed_layer;
                    packed_layer.rect = keyed.rect = {0.1f, 0.05f, 0.7f, 0.9f};
                    packed_layer.alpha_pack = true;
                    keyed.chroma = keyed.chroma_auto = true;
                    keyed.auto_key = 1;
                    const base::VideoFrame own{std::move(b[k].data), c.w, c.h, base::kFormatBgra, true};
                    std::vector<uint8_t> left(1280 * 720 * 4, 40), right = left, hit(1280 * 720);
                    composite_layer({left.data(), 1280, 720}, hit.data(), 0, &packed_frame, packed_layer);
                    composite_layer({right.data(), 1280, 720}, hit.data(), 0, &own, keyed);
                    EXPECT_TRUE(left == right) << "the compositor laid them apart";
                }
            }
        }
        EXPECT_GT(pictures, 0u);
    }
}

}  // namespace
}  // namespace mirun::app
