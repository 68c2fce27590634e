#include "app/layout/layout_memory_keeper.hpp"

#include <gtest/gtest.h>

namespace mirun::app::layout {
namespace {

using namespace std::chrono_literals;
using Clock = MemoryWriteDebounce::Clock;

TEST(MemoryWriteDebounce, WritesAChangeOnceItHoldsStillAndNothingElse) {
    const Clock::time_point t0{};
    MemoryWriteDebounce d("a", 3s);
    EXPECT_FALSE(d.due("a", t0));
    EXPECT_FALSE(d.due(std::nullopt, t0 + 1s));  // no room: nothing to write
    EXPECT_FALSE(d.due("b", t0 + 2s));           // just changed
    EXPECT_TRUE(d.due("b", t0 + 2500ms));        // held still for a look
    d.written("b");
    EXPECT_FALSE(d.due("b", t0 + 3s));
    EXPECT_FALSE(d.due("c", t0 + 4s));
    EXPECT_FALSE(d.due("b", t0 + 4500ms));       // changed back before it was written
}

TEST(MemoryWriteDebounce, AnArrangementThatKeepsChangingIsStillWrittenEveryLongestWait) {
    const Clock::time_point t0{};
    MemoryWriteDebounce d(std::nullopt, 3s);
    int writes = 0;
    for (int i = 0; i < 20; ++i) {  // a drag: a new place at every look, for ten seconds
        const std::string now = std::to_string(i);
        if (d.due(now, t0 + i * 500ms)) {
            d.written(now);
            ++writes;
        }
    }
    EXPECT_EQ(writes, 2);
}

}  // namespace
}  // namespace mirun::app::layout
