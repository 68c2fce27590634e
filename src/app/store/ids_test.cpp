/*
 * Tests the two identifier files, user_id with 8 hex digits and install_id with 32, through the
 * functions that load or create them. The cases cover accepted and refused contents, the shape of
 * new ids, persistence switched off by the environment, and a save that cannot succeed. Each test
 * works in its own temporary data folder and compares the returned id with the file or the
 * captured log.
 */
#include <gtest/gtest.h>

#include "app/store/install_id.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "app/store/user_id_store.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

using testing::TempDataDir;

bool is_lower_hex(const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Either letter case is accepted and kept as written. Line ends are trimmed from the answer but
// stay in the file. Seven digits, a `g`, an empty file, bytes that are no text and a UUID with
// dashes are each replaced.
TEST(Identifiers, FileContentTable) {
    struct Case {
        const char* file;
        const char* content;
        const char* want;  // nullptr: replaced by a new id
    } cases[] = {
        {"user_id", "3fa9c01b\r\n", "3fa9c01b"},
        {"user_id", "3FA9C01B", "3FA9C01B"},
        {"user_id", "3fa9c01", nullptr},
        {"user_id", "3fa9c01g", nullptr},
        {"user_id", "", nullptr},
        {"user_id", "\xff\xfe\xfd\xfc\xfb\xfa\xf9\xf8", nullptr},
        {"install_id", "0123456789abcdef0123456789ABCDEF", "0123456789abcdef0123456789ABCDEF"},
        {"install_id", "01234567-89ab-4def-8123-456789abcdef", nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.file) + ": " + k.content);
        TempDataDir d;
        auto path = d.dir() / k.file;
        ASSERT_TRUE(base::write_file_atomic(path, k.content));
        bool user = std::string_view(k.file) == "user_id";
        auto id = user ? load_or_create_user_id() : load_or_create_install_id();
        ASSERT_TRUE(id);
        auto on_disk = **base::read_file(path);
        if (k.want) {
            EXPECT_EQ(*id, k.want);
            EXPECT_EQ(on_disk, k.content);  // an accepted file is never rewritten
        } else {
            EXPECT_TRUE(is_lower_hex(*id, user ? 8 : 32)) << *id;
            EXPECT_EQ(on_disk, *id);
            // A second call must find the id just saved; a new one here would mean the file was
            // not accepted on reading.
            EXPECT_EQ(user ? load_or_create_user_id() : load_or_create_install_id(), id);
        }
    }
}

TEST(Identifiers, NewInstallIdIsAVersion4Uuid) {
    TempDataDir d;
    auto id = load_or_create_install_id();
    ASSERT_TRUE(id);
    EXPECT_TRUE(is_lower_hex(*id, 32));
    // Digit 12 is the high half of byte 6, which holds the version.
    EXPECT_EQ((*id)[12], '4');
    // Digit 16 is the high half of byte 8. Its top two bits are fixed to 10, which leaves 8, 9, a
    // and b.
    EXPECT_NE(std::string("89ab").find((*id)[16]), std::string::npos);
    EXPECT_NE(new_uuid_v4_hex(), new_uuid_v4_hex());
}

TEST(Identifiers, PersistenceOffGivesThrowAwayIdsAndLeavesTheFile) {
    TempDataDir d;
    base::env::set_value("MIRUN_PERSIST_USER_ID", "0");
    base::log::Capture cap;
    // Two calls in one process must differ, which shows that the throw-away id is not remembered
    // between calls.
    auto a = get_user_id(), b = get_user_id();
    base::env::unset_value("MIRUN_PERSIST_USER_ID");
    EXPECT_NE(a, b);
    EXPECT_TRUE(is_lower_hex(a, 8));
    EXPECT_FALSE(std::filesystem::exists(d.dir() / "user_id"));
    EXPECT_EQ(cap.count("persisted=false"), 2u);
    // With the variable gone the id is saved, so repeated calls agree from here on.
    auto kept = get_user_id();
    EXPECT_EQ(get_user_id(), kept);
    EXPECT_TRUE(cap.contains("persisted=true"));
}

TEST(Identifiers, FailedSaveIsLoggedAndTheUserIdIsThrowAway) {
    TempDataDir d;
    // A folder where the file should be makes the write fail.
    std::filesystem::create_directories(d.dir() / "user_id");
    std::filesystem::create_directories(d.dir() / "install_id");
    base::log::Capture cap;
    EXPECT_EQ(load_or_create_install_id(), std::nullopt);
    EXPECT_TRUE(cap.contains("install_id を保存できず（計測は粗くなるが動作に影響なし）"));
    EXPECT_EQ(load_or_create_user_id(), std::nullopt);
    EXPECT_TRUE(cap.contains("user_id を保存できず（この起動だけの使い捨て ID で入室する）"));
    // get_user_id still has to answer when nothing can be saved; it then makes an id for this call
    // and logs it as not persisted.
    EXPECT_TRUE(is_lower_hex(get_user_id(), 8));
    EXPECT_TRUE(cap.contains("persisted=false"));
}

}  // namespace
}  // namespace mirun::app
