// Upload limits: the per-address rate over a moving minute, and the disk quota with the oldest
// uploads removed first.
#include "uploads.hpp"

#include <gtest/gtest.h>

#include "signal/test_support.hpp"

namespace mirun::room_service {
namespace {

namespace fs = std::filesystem;

TEST(UploadRate, TenAMinutePerAddress) {
    int64_t now = 0;
    UploadRate rate([&] { return now; });
    for (int i = 0; i < 10; ++i, now += 1000) EXPECT_TRUE(rate.allow("127.0.0.1")) << i;
    EXPECT_FALSE(rate.allow("127.0.0.1"));
    EXPECT_TRUE(rate.allow("127.0.0.2"));  // another address has its own allowance
    now = 59'999;                          // a minute after the first one
    EXPECT_FALSE(rate.allow("127.0.0.1"));
    now = 60'000;
    EXPECT_TRUE(rate.allow("127.0.0.1"));
    EXPECT_FALSE(rate.allow("127.0.0.1"));
}

TEST(UploadStore, OldestGoFirstAcrossKinds) {
    signal::testing::TempDir dir;
    UploadStore store(dir.path(), {"beta-log", "ice-stats"}, 2500);
    std::vector<fs::path> kept;
    int64_t now = 1'700'000'000'000;
    for (const char* kind : {"beta-log", "ice-stats", "beta-log"}) {
        auto p = store.store(kind, std::string(1000, 'x'), now += 1000);
        ASSERT_TRUE(p) << p.error();
        kept.push_back(*p);
    }
    EXPECT_FALSE(fs::exists(kept[0]));
    EXPECT_TRUE(fs::exists(kept[1]));
    EXPECT_TRUE(fs::exists(kept[2]));

    // One upload larger than the whole quota still stays, alone.
    auto big = store.store("ice-stats", std::string(4000, 'y'), now += 1000);
    ASSERT_TRUE(big);
    EXPECT_TRUE(fs::exists(*big));
    EXPECT_FALSE(fs::exists(kept[1]));
    EXPECT_FALSE(fs::exists(kept[2]));
}

}  // namespace
}  // namespace mirun::room_service
