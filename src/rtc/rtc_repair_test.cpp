#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "rtc/rtc_test_support.hpp"

using namespace mirun::rtc;
using namespace mirun::rtc::testing;
using namespace std::chrono_literals;
namespace base = mirun::base;

namespace {

// The test runs again inside a network namespace of its own, where taking the loopback link
// down cuts the path between the two transports and nothing else.
bool in_own_netns() { return base::env::exactly_one("MIRUN_RTC_NETNS"); }

int rerun_in_netns(const std::string& filter) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string cmd = "unshare -n sh -c 'ip link set lo up && MIRUN_RTC_NETNS=1 exec " + self +
                      " --gtest_filter=" + filter + "'";
    return std::system(cmd.c_str());
}

void link(bool up) { ASSERT_EQ(std::system(up ? "ip link set lo up" : "ip link set lo down"), 0); }

size_t restarts(Net& net, const std::string& id) {
    size_t n = 0;
    for (const auto& s : net.statuses(id)) n += std::holds_alternative<rtc_status::IceRestart>(s);
    return n;
}

}  // namespace

TEST(RtcRepair, BrokenPathIsRepairedThenPeerRemovedAfterBudget) {
    if (!in_own_netns()) {
        ASSERT_EQ(rerun_in_netns("RtcRepair.BrokenPathIsRepairedThenPeerRemovedAfterBudget"), 0);
        return;
    }
    auto fast = [](RtcConfig c) {
        c.repair_second = 250ms;
        return c;
    };
    Net net;
    Side& a = net.add("alice", fast);
    net.add("bob", fast);
    net.run([&]() -> Task<std::expected<void, RtcError>> { co_return co_await a.rtc.connect_to("bob"); });
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }));

    // A path that comes back: the offering side asks for a restart, the answering side closes
    // without one, and the rebuild brings the link back.
    link(false);
    ASSERT_TRUE(net.wait_for([&] { return restarts(net, "alice") >= 1; }, 90s));
    link(true);
    EXPECT_EQ(restarts(net, "bob"), 0u);
    ASSERT_TRUE(net.wait_for([&] { return net.count_removed("bob", "alice") >= 1; }, 60s));
    ASSERT_TRUE(net.wait_for([&] { return net.connected("alice", "bob") && net.connected("bob", "alice"); }, 60s));
    EXPECT_EQ(net.count_removed("alice", "bob"), 0u);

    // A path that stays down: after the budget the peer is removed.
    link(false);
    ASSERT_TRUE(net.wait_for([&] { return net.count_removed("alice", "bob") >= 1; }, 180s));
    EXPECT_TRUE(net.run([&]() -> Task<bool> { co_return !a.rtc.has_peer("bob"); }));
    EXPECT_EQ(restarts(net, "bob"), 0u);
    std::vector<uint32_t> attempts;
    for (const auto& s : net.statuses("alice"))
        if (auto* r = std::get_if<rtc_status::IceRestart>(&s)) attempts.push_back(r->attempt);
    EXPECT_EQ(attempts, (std::vector<uint32_t>{1, 2, 3}));
    link(true);
}
