#include "capture/vcam_registration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "platform/registry/registry.hpp"
#include "platform/vcam/vcam.hpp"

namespace mirun::capture {
namespace {

namespace reg = platform::registry;
using reg::Root;

class Registration : public ::testing::Test {
protected:
    void SetUp() override {
        root = std::filesystem::temp_directory_path() / fmt::format("mirun-vcamreg-{}", ::getpid());
        // A run that crashed earlier under the same process id may have left its directory behind,
        // and a stored registration there would make a first run look like a repeat.
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "config");
        // Set before any test body runs, since the registry calls in the tests must work on this
        // directory and not on the user's own settings.
        base::env::set_value("XDG_CONFIG_HOME", (root / "config").string());
        for (const char* app : {"one", "two"}) {
            std::filesystem::create_directories(root / app / "vcam");
            // The registration stores the library's path and does not need its contents, so a few
            // bytes of text will do.
            std::ofstream(root / app / "vcam" / platform::vcam::kLibraryFile) << "library";
        }
    }
    void TearDown() override {
        base::env::unset_value("XDG_CONFIG_HOME");
        std::filesystem::remove_all(root);
    }
    std::string registry_text() {
        // A failed read and an absent file both come out as empty text.
        auto t = base::read_file(reg::registry_file());
        return t && *t ? **t : std::string();
    }
    // Spelled out here again because the registration's own helpers are local to its source; a key
    // path changed there fails these tests.
    std::string server_key() const { return fmt::format("Software\\Classes\\CLSID\\{}\\InprocServer32", kCameraClsid); }
    std::string instance_key() const {
        return fmt::format("Software\\Classes\\CLSID\\{}\\Instance\\{}", kVideoInputCategory, kCameraClsid);
    }
    std::filesystem::path root;
};

TEST_F(Registration, FirstRunWritesEveryValueAndASecondWritesNothing) {
    auto first = register_virtual_camera(root / "one");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(*first);
    // The temporary directory may itself be reached through a link, so the expected path is
    // resolved the way the registration resolves it.
    const auto lib = std::filesystem::canonical(root / "one/vcam" / platform::vcam::kLibraryFile).string();
    EXPECT_EQ(reg::reg_read_string(Root::current_user, fmt::format("Software\\Classes\\CLSID\\{}", kCameraClsid),
                                   std::nullopt),
              "MirunVirtualCamera");
    EXPECT_EQ(reg::reg_read_string(Root::current_user, server_key(), std::nullopt), lib);
    EXPECT_EQ(reg::reg_read_string(Root::current_user, server_key(), "ThreadingModel"), "Both");
    EXPECT_EQ(reg::reg_read_string(Root::current_user, instance_key(), "FriendlyName"), "MirunVirtualCamera");
    EXPECT_EQ(reg::reg_read_string(Root::current_user, instance_key(), "CLSID"), kCameraClsid);
    auto filter = reg::reg_read_string(Root::current_user, instance_key(), "FilterData");
    ASSERT_TRUE(filter);
    // Two hex digits stand for each byte, so 88 bytes make 176 characters.
    EXPECT_EQ(filter->size(), 88u * 2);
    EXPECT_TRUE(filter->starts_with("0200000000002000"));  // version 2, merit "do not use"

    auto before = registry_text();
    // Equal text alone would also pass if the file were rewritten with the same content; the
    // unchanged time shows that no write took place.
    auto stamp = std::filesystem::last_write_time(reg::registry_file());
    auto second = register_virtual_camera(root / "one");
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    EXPECT_EQ(registry_text(), before);
    EXPECT_EQ(std::filesystem::last_write_time(reg::registry_file()), stamp);
}

TEST_F(Registration, MovedLibraryAndAnyMissingOrChangedValueAreRewritten) {
    ASSERT_TRUE(register_virtual_camera(root / "one"));
    // Both folders give the same table except for the library path, so this one value is enough to
    // make the result true.
    auto moved = register_virtual_camera(root / "two");
    ASSERT_TRUE(moved);
    EXPECT_TRUE(*moved);
    EXPECT_EQ(reg::reg_read_string(Root::current_user, server_key(), std::nullopt),
              std::filesystem::canonical(root / "two/vcam" / platform::vcam::kLibraryFile).string());

    // A value further down than the first: its loss is repaired too, and only it changes.
    ASSERT_TRUE(reg::write_registry_value(Root::current_user, instance_key(), "FilterData", "00"));
    // Takes the library path and the threading model together, while the class name before them
    // still matches: the loop has to go on past a match to reach them.
    ASSERT_TRUE(reg::reg_delete_tree(Root::current_user, server_key()));
    auto repaired = register_virtual_camera(root / "two");
    ASSERT_TRUE(repaired);
    EXPECT_TRUE(*repaired);
    EXPECT_EQ(reg::reg_read_string(Root::current_user, server_key(), "ThreadingModel"), "Both");
    EXPECT_EQ(reg::reg_read_string(Root::current_user, instance_key(), "FilterData")->size(), 176u);
    // One repair pass must have restored everything, or this run would write again and return
    // true.
    EXPECT_FALSE(*register_virtual_camera(root / "two"));
}

TEST_F(Registration, MissingLibraryRemovesBothTreesAndLeavesOtherKeys) {
    ASSERT_TRUE(register_virtual_camera(root / "one"));
    // An unrelated key that has to outlive the removal.
    ASSERT_TRUE(reg::write_registry_value(Root::current_user, "Software\\Other", "keep", "yes"));
    std::filesystem::remove(root / "one/vcam" / platform::vcam::kLibraryFile);
    auto missing = register_virtual_camera(root / "one");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "softcam.dll が見つかりません（vcam\\softcam.dll 同梱漏れ?）");
    auto text = registry_text();
    // The class id is part of both trees' key paths, so one search shows that neither is left.
    EXPECT_EQ(text.find(kCameraClsid), std::string::npos) << text;
    EXPECT_EQ(reg::reg_read_string(Root::current_user, "Software\\Other", "keep"), "yes");
    // Nothing registered: the removal is no error either.
    EXPECT_TRUE(remove_virtual_camera_registration());
}

}  // namespace
}  // namespace mirun::capture
