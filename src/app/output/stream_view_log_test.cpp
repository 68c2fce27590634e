// A stream view whose frames cannot be read back fails on every tick; the log says so rarely.
#include <gtest/gtest.h>

#include "app/output/stream_view.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

TEST(StreamViewLog, PresentFailuresAreLoggedOncePerThreeHundred) {
    base::log::Capture cap;
    StreamViews v;
    for (int i = 0; i < 601; ++i) note_present_failure(v, "Map(out): lost");
    std::vector<std::string> lines;
    for (const auto& l : cap.lines())
        if (l.message.starts_with("native view: present failed")) lines.push_back(l.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"native view: present failed err=Map(out): lost n=0",
                                               "native view: present failed err=Map(out): lost n=300",
                                               "native view: present failed err=Map(out): lost n=600"}));
    EXPECT_EQ(v.present_failures, 601u);
}

}  // namespace
}  // namespace mirun::app
