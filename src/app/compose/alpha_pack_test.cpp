#include <gtest/gtest.h>

#include "app/compose/alpha_pack.hpp"
#include "app/state/state.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"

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

}  // namespace
}  // namespace mirun::app
