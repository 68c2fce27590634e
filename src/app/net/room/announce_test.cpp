/*
 * Runs the card, speaking and host-rate handlers on a fresh SharedState and reads the outcome back
 * from the state and from captured log lines. The handlers skip ports that are not set, so a test
 * supplies just the callback it wants to observe.
 */
#include "app/net/room/announce.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "app/state/state.hpp"
#include "base/log.hpp"

namespace mirun::app::net {
namespace {

TEST(Namecard, VideoIsDeclaredBySourceTypeOrByAPositiveSize) {
    const double nan = std::nan("");
    // The first row has width 0 and no height, so its source type alone must carry it; 1280
    // without a height shows that one side is not enough.
    struct Case {
        std::optional<std::string> source_type;
        std::optional<double> nw, nh;
        bool video;
    } cases[] = {
        {"camera", 0.0, std::nullopt, true},   {std::nullopt, 1280.0, 720.0, true},
        {"", std::nullopt, std::nullopt, false}, {std::nullopt, 1280.0, std::nullopt, false},
        {std::nullopt, 0.0, 720.0, false},      {std::nullopt, nan, 720.0, false},
        {std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        Namecard card{"p", "n", "t", c.source_type, c.nw, c.nh, false};
        EXPECT_EQ(namecard_declares_video(card), c.video)
            << c.source_type.value_or("none") << " " << c.nw.value_or(-1) << "x" << c.nh.value_or(-1);
    }
}

TEST(Namecard, ACardWithoutVideoDropsTheLayerButKeepsSpeakingAndUpdatesTheRecord) {
    auto st = SharedState::create();
    std::vector<std::string> removed;
    RoomEventPorts ports;
    ports.queue_peer_removal = [&](const std::string& id) { removed.push_back(id); };
    // Speaking comes before any card and so creates the record itself; the cards that follow must
    // leave its flag standing.
    on_speaking(*st, "p1", true);
    on_namecard(*st, ports, Namecard{"p1", "Ann", "Boss", "camera", std::nullopt, std::nullopt, true});
    EXPECT_TRUE(removed.empty());
    // Neither a source type nor a size is given, so this card queues the removal, yet the record
    // is updated and not erased.
    on_namecard(*st, ports, Namecard{"p1", "Ann2", "", std::nullopt, std::nullopt, std::nullopt, false});
    EXPECT_EQ(removed, std::vector<std::string>{"p1"});
    auto peers = st->session.peers.lock();
    const PeerInfo& info = peers->at("p1");
    EXPECT_EQ(info.name, "Ann2");
    EXPECT_EQ(info.title, "");
    EXPECT_FALSE(info.source_type.has_value());
    EXPECT_TRUE(info.speaking);
}

TEST(Namecard, AReceivedNameTitleAndSourceTypeAreCutToTheOwnLimitsOnWholeCharacters) {
    auto st = SharedState::create();
    RoomEventPorts ports;
    // 15 MiB of three-byte characters once froze the receiver, laid out again every frame; 15 MiB
    // of source type was logged and kept.
    const std::string huge(15u << 20, 'a');
    std::string title;
    // Five characters over the limit at three bytes each: a cut counted in bytes would miss the
    // size expected below.
    for (size_t i = 0; i < kMaxTitleCodePoints + 5; ++i) title += "名";
    base::log::Capture capture;
    on_namecard(*st, ports, Namecard{"p1", huge, title, huge, std::nullopt, std::nullopt, true});
    auto peers = st->session.peers.lock();
    const PeerInfo& info = peers->at("p1");
    EXPECT_EQ(info.name, std::string(kMaxNameCodePoints, 'a'));
    EXPECT_EQ(info.title.size(), kMaxTitleCodePoints * 3);
    EXPECT_EQ(info.source_type, std::string(kMaxNameCodePoints, 'a'));
    // The huge text is 15 << 20 = 15728640 bytes, so a line holding it uncut could not stay under
    // 1024.
    for (const auto& line : capture.lines()) EXPECT_LT(line.message.size(), 1024u) << "the log holds the cut texts only";
}

TEST(HostFps, OnlyTheRecordedHostSetsTheCapAndZeroCountsAsOne) {
    auto st = SharedState::create();
    *st->session.publish_fps.lock() = 24;
    on_host_fps(*st, "h", 10);  // no host known yet
    // 60 is what a new state holds, so finding it here and after the call from "other" shows that
    // neither cap of 10 was stored.
    EXPECT_EQ(st->layout.host_fps_cap.load(), 60u);
    st->layout.layout_host.lock()->host_id = "h";
    on_host_fps(*st, "other", 10);
    EXPECT_EQ(st->layout.host_fps_cap.load(), 60u);
    base::log::Capture capture;
    on_host_fps(*st, "h", 0);
    EXPECT_EQ(st->layout.host_fps_cap.load(), 1u);
    EXPECT_TRUE(capture.contains("cap=0 effective_fps=1"));
    on_host_fps(*st, "h", 30);
    EXPECT_EQ(st->layout.host_fps_cap.load(), 30u);
    // The cap is stored as 30 although the local rate is 24; the smaller value, min(30, 24) = 24,
    // appears in the log alone.
    EXPECT_TRUE(capture.contains("cap=30 effective_fps=24"));
}

}  // namespace
}  // namespace mirun::app::net
