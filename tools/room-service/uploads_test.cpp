// Upload limits: the per-address rate over a moving minute, and the disk quota shared out by
// address.
#include "uploads.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>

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

// A sender makes room from its own oldest uploads, across kinds; once the quota is taken by
// others' recent ones it is refused; only uploads past their keeping time go for anyone's.
TEST(UploadStore, ASenderMakesRoomOnlyFromItsOwnUploads) {
    signal::testing::TempDir dir;
    UploadStore store(dir.path(), {"beta-log", "ice-stats"}, 8000);  // 1000 bytes an address
    int64_t now = 1'700'000'000'000;
    auto put = [&](const char* from, const char* kind = "beta-log", size_t bytes = 400) {
        return store.store(kind, std::string(bytes, 'x'), now += 1000, from);
    };
    auto user = put("127.0.0.1");
    ASSERT_TRUE(user);
    std::vector<fs::path> own;
    for (const char* kind : {"beta-log", "ice-stats", "beta-log"}) {
        auto p = put("127.0.0.2", kind);
        ASSERT_TRUE(p);
        own.push_back(*p);
    }
    EXPECT_FALSE(fs::exists(own[0]));
    EXPECT_TRUE(fs::exists(own[1]));
    EXPECT_TRUE(fs::exists(own[2]));
    // Nine more addresses fill the quota: 400 + 800 + 8 * 800 + 400 bytes.
    for (int a = 3; a <= 10; ++a)
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(put(fmt::format("127.0.0.{}", a).c_str()));
    ASSERT_TRUE(put("127.0.0.11"));
    auto refused = put("127.0.0.12");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().why, UploadStore::Refused::Why::full);
    EXPECT_TRUE(put("127.0.0.2"));  // its own oldest make room
    EXPECT_TRUE(fs::exists(*user));
    EXPECT_EQ(put("127.0.0.13", "beta-log", 1001).error().why, UploadStore::Refused::Why::too_large);

    // Past its keeping time the user's upload is the first to go for anyone's.
    now += kUploadKeptMs;
    EXPECT_TRUE(put("127.0.0.12"));
    EXPECT_FALSE(fs::exists(*user));
}

TEST(UploadStore, OneMachineCountsAsOneSender) {
    EXPECT_EQ(upload_owner("127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(upload_owner("::ffff:127.0.0.2"), "127.0.0.2");
    EXPECT_EQ(upload_owner("2001:db8::1"), upload_owner("2001:db8::ffff:2"));
    EXPECT_NE(upload_owner("2001:db8::1"), upload_owner("2001:db8:0:1::1"));
    EXPECT_EQ(upload_owner("../x"), "unknown");
    for (char c : upload_owner("2001:db8::1")) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_');
}

}  // namespace
}  // namespace mirun::room_service
