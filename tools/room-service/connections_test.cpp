// The connection table: at the cap, the connection that has waited longest for its request makes
// room; room members are never ended for a newcomer.
#include "connections.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace mirun::room_service {
namespace {

TEST(ConnectionTable, TheLongestWaitingMakesRoom) {
    ConnectionTable table(3);
    std::vector<std::string> ended;
    auto admit = [&](std::string name) { return table.admit([&ended, name] { ended.push_back(name); }); };
    auto member = admit("member");  // busy: in a room
    auto a = admit("a");
    auto b = admit("b");
    b->waiting(true);
    a->waiting(true);  // b has waited longer

    auto c = admit("c");
    ASSERT_TRUE(c);
    EXPECT_EQ(ended, (std::vector<std::string>{"b"}));
    EXPECT_EQ(table.size(), 3u);  // b no longer counts while it winds down
    b.reset();
    EXPECT_EQ(table.size(), 3u);

    a->waiting(false);  // a request arrived
    EXPECT_FALSE(admit("d"));  // nobody is waiting: the newcomer is refused
    EXPECT_EQ(ended.size(), 1u);

    c->waiting(true);
    a->waiting(true);
    table.lower_cap(1);
    EXPECT_EQ(ended, (std::vector<std::string>{"b", "c", "a"}));
    EXPECT_EQ(table.cap(), 1u);
}

TEST(ConnectionTable, OneAddressHoldsOnlyItsShare) {
    ConnectionTable table(kMaxConnectionsPerAddress * 4);
    std::vector<std::string> ended;
    std::vector<std::unique_ptr<ConnectionTable::Slot>> held;
    for (size_t i = 0; i < kMaxConnectionsPerAddress; ++i) held.push_back(table.admit([] {}, "10.0.0.9"));
    auto waiting = table.admit([&ended] { ended.push_back("own waiting"); }, "10.0.0.9");
    EXPECT_FALSE(waiting) << "an address at its share with none waiting gets nothing more";
    held.back()->waiting(true);
    held.back() = nullptr;  // gone
    auto w = table.admit([&ended] { ended.push_back("own waiting"); }, "10.0.0.9");
    ASSERT_TRUE(w);
    w->waiting(true);
    auto replacing = table.admit([] {}, "10.0.0.9");
    ASSERT_TRUE(replacing) << "its own longest-waiting connection makes room";
    EXPECT_EQ(ended, (std::vector<std::string>{"own waiting"}));
    EXPECT_TRUE(table.admit([] {}, "10.0.0.1")) << "another address still gets in";
}

}  // namespace
}  // namespace mirun::room_service
