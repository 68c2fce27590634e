// What the service's log lines leave out of the texts they quote.
#include "service_log.hpp"

#include <gtest/gtest.h>

namespace mirun::room_service {
namespace {

TEST(ServiceLog, ARequestTargetIsLoggedWithoutItsVid) {
    const std::pair<const char*, const char*> targets[] = {
        {"/ws/ROOM22?userId=-&vid=0123456789abcdef0123456789abcdef&client=zediz", "/ws/ROOM22?userId=-&vid=…&client=zediz"},
        {"/ws/ROOM22?vid=secret", "/ws/ROOM22?vid=…"},
        {"/ws/ROOM22?userId=x&vid=a&vid=b", "/ws/ROOM22?userId=x&vid=…&vid=…"},
        {"/ws/ROOM22?userId=x&avid=kept", "/ws/ROOM22?userId=x&avid=kept"},
        {"/ws/vid=ROOM22", "/ws/vid=ROOM22"},
    };
    for (const auto& [target, logged] : targets) EXPECT_EQ(without_vid(target), logged);
}

}  // namespace
}  // namespace mirun::room_service
