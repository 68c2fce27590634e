// The connection table: at the cap, the connection that has waited longest for its request makes
// room; room members are never ended for a newcomer.
#include "connections.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mirun::room_service
