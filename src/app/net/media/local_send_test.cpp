/*
 * Tests how a local send picks what to publish, and when a running send has to restart because its
 * alpha packing no longer fits the composite. The SourceChoiceTest cases install a fake Spout
 * registry, run start_local_send to its result, and check that result together with log lines,
 * elapsed session time or shared state. The fixture shares one SharedState with the publisher
 * threads, so a test steers them by setting its fields, and raising send_generation ends them. The
 * other tests call publish_size and alpha_pack_mismatch directly, on tables or on state set by
 * hand.
 */
#include "app/net/media/local_send.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/compose/alpha_pack.hpp"
#include "app/net/media/publish_test_support.hpp"
#include "app/output/spout_names.hpp"
#include "app/state/state.hpp"
#include "base/clock.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "base/threads.hpp"
#include "platform/gpu/gpu.hpp"

namespace mirun::app::net {
namespace {

using namespace std::chrono_literals;

// The 1000x1440 row has to halve to fit the 720 canvas height, which gives 500x720, while 700x500
// already fits and is not enlarged. A 1x1 source is raised to 2x2. The packed row encodes 1440
// lines but publishes 720, since a packed picture is twice the height of the one it carries.
TEST(PublishSize, Table) {
    const CanvasSize canvas{1280, 720};
    const std::string local = "Mirun Local";
    struct Case {
        PublishSource src;
        bool packed;
        uint32_t enc_w, enc_h, pub_w, pub_h;
    } cases[] = {
        {{local, 1280, 1440}, true, 1280, 1440, 1280, 720},
        {{"Avatar", 1920, 1080}, false, 1280, 720, 1280, 720},
        {{"Avatar", 700, 500}, false, 700, 500, 700, 500},
        {{"Avatar", 1, 1}, false, 2, 2, 2, 2},
        {{"Avatar", 2, 2}, false, 2, 2, 2, 2},
        {{local, 1000, 1440}, false, 500, 720, 500, 720},
    };
    for (const auto& c : cases) {
        auto s = publish_size(c.src, canvas, local);
        EXPECT_EQ(s.packed, c.packed) << c.src.name << c.src.width;
        EXPECT_EQ(std::make_tuple(s.enc_w, s.enc_h, s.pub_w, s.pub_h), std::make_tuple(c.enc_w, c.enc_h, c.pub_w, c.pub_h))
            << c.src.name << " " << c.src.width << "x" << c.src.height;
    }
}

// A Spout sender registry the test changes while the choice polls.
struct FakeRegistry {
    std::mutex mutex;
    std::map<std::string, PublishSource> senders;
    std::optional<std::string> active;
    void add(std::string name, uint32_t w = 640, uint32_t h = 360) {
        std::lock_guard l(mutex);
        senders[name] = PublishSource{name, w, h};
    }
    // The functions hold a bare pointer to this registry, so it must outlive their installation;
    // TearDown replaces them before the fixture's members go. Each one takes the mutex for itself,
    // so a choice may see a change between two calls.
    SpoutPorts ports() {
        SpoutPorts p;
        p.read_sender_info = [this](const std::string& n) -> std::optional<PublishSource> {
            std::lock_guard l(mutex);
            auto it = senders.find(n);
            return it == senders.end() ? std::nullopt : std::optional(it->second);
        };
        p.list_spout_senders = [this] {
            std::lock_guard l(mutex);
            std::vector<std::string> v;
            // The map yields names in sorted order, not in the order they were added, so no test
            // can rely on slot order here.
            for (auto& [n, s] : senders) v.push_back(n);
            return v;
        };
        p.active_sender_name = [this] {
            std::lock_guard l(mutex);
            return active;
        };
        // Ignores the spare buffer and returns fresh storage with all bytes at 255, a fully opaque
        // picture that flatten_onto_green passes over unchanged.
        p.grab_to_staging = [](const PublishSource& s, std::vector<uint8_t>) -> std::expected<base::VideoFrame, std::string> {
            return base::VideoFrame{std::vector<uint8_t>(size_t(s.width) * s.height * 4, 255), s.width, s.height, s.format};
        };
        return p;
    }
};

class SourceChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        base::env::set_value("MIRUN_ENCODER", "sw");
        base::env::set_value("MIRUN_GPU", "0");
        base::env::unset_value("MIRUN_DEBUG_SOURCE");
        base::env::unset_value("MIRUN_COMPOSITE_SEND");
        // Session time runs twenty times faster than real time: the 15 s time-out takes about 0.75
        // s of a test run.
        base::session_clock().set_speed(20.0);
        set_spout_ports(registry.ports());
        // Counted after the fixture's members are built, so threads they have started belong to
        // the baseline and TearDown waits just for those a test adds.
        threads_at_start = testing::process_thread_count();
    }
    void TearDown() override {
        // Publisher threads are detached and cannot be joined. A changed generation makes their
        // loops return, and the thread count shows when they are gone; only then may the ports be
        // emptied and the members destroyed.
        state->session.send_generation++;
        EXPECT_TRUE(testing::wait_until([&] { return testing::process_thread_count() <= threads_at_start; }));
        set_spout_ports({});
        base::session_clock().set_speed(1.0);
    }
    // Blocks the test thread on the future until the start coroutine has finished, so the
    // coroutine has to run on the runtime's own thread. The receiver is moved in, so a second run
    // needs a new channel.
    LocalSendResult run(KeyframeReceiver rx) {
        SendTarget t{rt.io.get_executor(), sink.writer()};
        return boost::asio::co_spawn(rt.io, start_local_send(t, state, 30, std::move(rx)), boost::asio::use_future).get();
    }
    void add_layer(const std::string& name) {
        state->layers.lock()->push_back(default_layer(LayerKind::spout_sender, name, 0));
    }

    // Declared before the runtime and therefore destroyed after it, since the send target made in
    // run writes into this sink.
    testing::RecordingSink sink;
    testing::NetRuntime rt;
    FakeRegistry registry;
    std::shared_ptr<SharedState> state = SharedState::create();
    size_t threads_at_start = 0;
};

TEST_F(SourceChoiceTest, EmptyCompositeJoinsReceiveOnlyThenTheDeferredSendStarts) {
    base::log::Capture logs;
    registry.add(spout_local_name(), 1280, 720);
    state->compose.send_composite_active = true;
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    const auto start = base::session_clock().now();
    auto r = run(std::move(kf_rx));
    const auto waited = base::session_clock().now() - start;
    // Both bounds are in session time: the join has to come after at least 1 s of looking for
    // material, yet before the 4 s at which a legacy source could be taken.
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 4s) << "before the legacy rule at 4 s";
    EXPECT_FALSE(r.published);
    ASSERT_TRUE(r.deferred);
    EXPECT_TRUE(logs.contains("配信合成: 素材なし → 待たずに入室"));
    EXPECT_EQ(sink.size(), 0u) << "an empty composite is never published";
    // The first layer on the composite is what the deferred send waits for; the start itself has
    // already returned without publishing.
    state->compose.send_layer_count = 1;
    // Two levels of optional: the outer one is empty when nothing arrives within 20 s, the inner
    // one when the deferred send ended without a published size.
    auto size = r.deferred->done.recv_for(20s);
    ASSERT_TRUE(size && *size);
    EXPECT_EQ(**size, std::make_pair(1280u, 720u));
    EXPECT_TRUE(state->session.publish_composite.load());
    EXPECT_TRUE(testing::wait_until([&] { return sink.size() >= 1; }));
}

// Material that arrives just after a poll is published when it arrives, not at the next poll.
TEST_F(SourceChoiceTest, MaterialBetweenPollsIsPublishedWithoutWaitingForTheNext) {
    // Real speed, because the test compares steady-clock times: at twenty times the speed a 500 ms
    // poll gap would shrink to 25 ms and waiting for the next poll would pass unnoticed.
    base::session_clock().set_speed(1.0);
    base::log::Capture logs;
    registry.add(spout_local_name(), 1280, 720);
    std::chrono::steady_clock::time_point arrived;
    std::thread material([&] {
        // The log line proves that a poll has already found no material, so the layer is certain
        // to arrive after it.
        testing::wait_until([&] { return logs.contains("配信合成: 素材待ち"); });
        arrived = std::chrono::steady_clock::now();
        state->compose.send_layer_count = 1;
    });
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto r = run(std::move(kf_rx));
    // Taken before the join, so that the join does not count towards the delay. The join must
    // still precede the comparison, because the other thread writes arrived.
    const auto published = std::chrono::steady_clock::now();
    material.join();
    ASSERT_TRUE(r.published);
    EXPECT_TRUE(state->session.publish_composite.load());
    EXPECT_TRUE(logs.contains("配信合成: 素材が乗った → 送信開始 layers=1"));
    EXPECT_LT(published - arrived, 500ms) << "the next poll was 500 ms after the one that found no material";
}

TEST_F(SourceChoiceTest, LegacySourceFromPollEightAndOwnSendersNeverChosen) {
    base::log::Capture logs;
    registry.add("Mirun Out");
    registry.add("Not a layer");
    registry.add("Avatar");
    // The strongest case for a wrong choice: the program's own output is both the active sender
    // and a layer. "Not a layer" has a sender but no layer, which leaves Avatar as the one valid
    // source.
    registry.active = "Mirun Out";
    add_layer("Mirun Out");
    add_layer("Avatar");
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    const auto start = base::session_clock().now();
    auto r = run(std::move(kf_rx));
    const auto waited = base::session_clock().now() - start;
    // Eight poll gaps of 500 ms make the 4 s before which no legacy source may be taken.
    EXPECT_GE(waited, 4s);
    EXPECT_LT(waited, 14s) << "well before the 15 s time-out";
    ASSERT_TRUE(r.published);
    EXPECT_TRUE(logs.contains("legacy ソースで送信（可視レイヤー限定） src=Avatar"));
    EXPECT_EQ(*state->capture.own_layer_name.lock(), std::optional<std::string>("Avatar"));
}

TEST_F(SourceChoiceTest, NothingAtAllTimesOutAfterFifteenSeconds) {
    base::log::Capture logs;
    registry.add("Not a layer");
    // With the composite send turned off, the program's own local sender must not be chosen, even
    // though it is registered and has a layer. SetUp clears the variable again before the next
    // test of this fixture.
    base::env::set_value("MIRUN_COMPOSITE_SEND", "0");
    add_layer("Mirun Local");
    registry.add(spout_local_name());
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    const auto start = base::session_clock().now();
    auto r = run(std::move(kf_rx));
    const auto waited = base::session_clock().now() - start;
    EXPECT_GE(waited, 15s);
    EXPECT_FALSE(r.published);
    EXPECT_FALSE(r.deferred) << "no composite expected: no deferred send";
    EXPECT_TRUE(logs.contains("ローカル送信元なし → 受信専用ディレクターとして参加"));
}

TEST_F(SourceChoiceTest, DebugPatternReplacesTheChoice) {
    base::env::set_value("MIRUN_DEBUG_SOURCE", "synthetic");
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    auto r = run(std::move(kf_rx));
    EXPECT_EQ(r.published, std::make_pair(640u, 360u));
    // The registry is empty, so the 640x360 picture can come only from the pattern's own thread.
    // That thread may start a little after run returns, hence the wait.
    EXPECT_TRUE(testing::wait_until([] { return base::live_thread_count("mirun-publish-synthetic") == 1; }));
    base::env::unset_value("MIRUN_DEBUG_SOURCE");
}

// Covers both composite modes against no pipeline, a plain one and a packed one; a restart is due
// in just the two rows where a running pipeline differs from the composite.
TEST(AlphaPackMismatch, OnlyARunningPipelineInTheOtherModeAsksForARestart) {
    enum class Pipeline { nothing, plain, packed };
    struct Case {
        bool composite_packed;
        Pipeline pipeline;
        bool restart;
    } cases[] = {
        {true, Pipeline::nothing, false}, {false, Pipeline::nothing, false},
        {true, Pipeline::plain, true},    {false, Pipeline::plain, false},
        {false, Pipeline::packed, true},  {true, Pipeline::packed, false},
    };
    for (const auto& c : cases) {
        auto state = SharedState::create();
        state->compose.send_composite_packed = c.composite_packed;
        // This flag alone marks a running pipeline. In the first row the composite is packed and
        // publish_packed is false, a difference that would ask for a restart if the flag were not
        // consulted.
        state->session.publishing = c.pipeline != Pipeline::nothing;
        // A receive-only start leaves a copy of the composite's mode behind; it must not count.
        state->session.publish_packed = c.pipeline == Pipeline::packed || (c.pipeline == Pipeline::nothing && !c.composite_packed);
        EXPECT_EQ(alpha_pack_mismatch(*state), c.restart)
            << "composite_packed=" << c.composite_packed << " pipeline=" << int(c.pipeline);
    }
}

TEST(AlphaPackMismatch, AppliesTheRoomDecisionOnEveryCall) {
    auto device = platform::gpu::Device::create();
    if (!device) GTEST_SKIP() << "no gpu device here: " << device.error();
    auto state = SharedState::create();
    *state->compose.gpu_device.lock() = *device;
    state->compose.send_composite_active = true;
    // Both peers must be able to unpack before packing is requested; one that cannot is enough to
    // withdraw the request, as the second half shows.
    sync_alpha_pack_peers(*state, {"a", "b"});
    set_alpha_pack_capability(*state, "a", true);
    set_alpha_pack_capability(*state, "b", true);
    EXPECT_FALSE(alpha_pack_mismatch(*state)) << "the compositor has not packed yet";
    EXPECT_TRUE(state->compose.pack_requested);
    set_alpha_pack_capability(*state, "b", false);
    // The result is dropped on purpose: the call is made for its effect on pack_requested.
    alpha_pack_mismatch(*state);
    EXPECT_FALSE(state->compose.pack_requested);
}

// Through the real start: a restart settles the mismatch, and receive-only never asks for one.
TEST_F(SourceChoiceTest, ARestartSettlesThePackModeAndReceiveOnlyNeverAsks) {
    *state->capture.capture_source.lock() = SourceOff{};
    auto [idle_tx, idle_rx] = base::make_channel<Unit>();
    run(std::move(idle_rx));
    state->compose.send_composite_packed = true;
    EXPECT_FALSE(alpha_pack_mismatch(*state)) << "nothing is published";

    // The pattern needs no Spout sender, so this start really publishes, and it takes over the
    // composite's current unpacked mode.
    base::env::set_value("MIRUN_DEBUG_SOURCE", "synthetic");
    state->compose.send_composite_packed = false;
    auto [kf_tx, kf_rx] = base::make_channel<Unit>();
    run(std::move(kf_rx));
    EXPECT_FALSE(alpha_pack_mismatch(*state));
    state->compose.send_composite_packed = true;  // the compositor rebuilt its composite packed
    EXPECT_TRUE(alpha_pack_mismatch(*state));
    // Ends the first publisher before the second start, which then takes over the packed mode.
    state->session.send_generation++;
    auto [kf2_tx, kf2_rx] = base::make_channel<Unit>();
    run(std::move(kf2_rx));
    EXPECT_FALSE(alpha_pack_mismatch(*state)) << "one restart is enough";
    base::env::unset_value("MIRUN_DEBUG_SOURCE");
}

}  // namespace
}  // namespace mirun::app::net
