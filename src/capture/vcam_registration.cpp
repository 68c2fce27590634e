/*
 * Compares a fixed table of per-user registry values with what is stored and writes the entries
 * that differ, so a run that finds them all in place writes nothing. When the library cannot be
 * found, the same keys are deleted instead, and the caller still gets an error.
 */
#include "capture/vcam_registration.hpp"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "platform/registry/registry.hpp"
#include "platform/vcam/vcam.hpp"

namespace mirun::capture {
namespace {

namespace reg = platform::registry;
constexpr auto kUser = reg::Root::current_user;

// The binary filter registration (one video output pin), kept as the hex text of its bytes.
constexpr const char* kFilterData =
    "02000000000020000100000000000000307069330800000000000000010000000000000000000000307479330000000038000000480000"
    "007669647300001000800000aa00389b7100000000000000000000000000000000";

std::string class_key() { return fmt::format("Software\\Classes\\CLSID\\{}", kCameraClsid); }
// Nested under the class key, so deleting that tree takes this key with it.
std::string server_key() { return class_key() + "\\InprocServer32"; }
std::string instance_key() {
    return fmt::format("Software\\Classes\\CLSID\\{}\\Instance\\{}", kVideoInputCategory, kCameraClsid);
}

struct Value {
    std::string key;
    std::string name;  // "" is the key's default value
    std::string data;
};

}  // namespace

std::expected<void, std::string> remove_virtual_camera_registration() {
    for (const auto& key : {instance_key(), class_key()}) {
        if (auto r = reg::reg_delete_tree(kUser, key); !r)
            return std::unexpected(fmt::format("RegDeleteTreeW({}) 失敗: {}", key, r.error()));
    }
    return {};
}

std::expected<bool, std::string> register_virtual_camera(const std::filesystem::path& exe_dir) {
    auto found = platform::vcam::find_softcam(exe_dir);
    if (!found) {
        (void)remove_virtual_camera_registration();
        return std::unexpected(std::string("softcam.dll が見つかりません（vcam\\softcam.dll 同梱漏れ?）"));
    }
    std::error_code ec;
    // The resolved absolute path keeps the comparison below stable however `exe_dir` was spelled;
    // if resolving fails, the path is used as found.
    auto resolved = std::filesystem::canonical(*found, ec);
    const std::string library = (ec ? *found : resolved).string();

    const std::vector<Value> wanted = {
        {class_key(), "", kCameraFriendlyName},
        {server_key(), "", library},
        {server_key(), "ThreadingModel", "Both"},
        {instance_key(), "FriendlyName", kCameraFriendlyName},
        {instance_key(), "CLSID", kCameraClsid},
        {instance_key(), "FilterData", kFilterData},
    };
    // Every value is checked, so a registration left half-written is completed at the next start.
    bool wrote = false;
    for (const auto& v : wanted) {
        // The read takes nullopt for a key's default value where the write takes an empty name, so
        // the table's "" is translated for the read only.
        std::optional<std::string_view> name;
        if (!v.name.empty()) name = v.name;
        if (reg::reg_read_string(kUser, v.key, name) == v.data) continue;
        // The first failed write ends the run and leaves earlier values in place; the next run
        // skips those and resumes here.
        if (auto r = reg::write_registry_value(kUser, v.key, v.name, v.data); !r)
            return std::unexpected(
                fmt::format("RegSetValueExW({}) 失敗: {}", v.name.empty() ? "(既定)" : v.name, r.error()));
        wrote = true;
    }
    return wrote;
}

std::expected<bool, std::string> register_virtual_camera() {
    auto dir = platform::vcam::executable_dir();
    // An unknown program directory counts as a missing library: the removal's own result is
    // dropped so that the caller sees this cause.
    if (!dir) {
        (void)remove_virtual_camera_registration();
        return std::unexpected(std::string("softcam.dll が見つかりません（vcam\\softcam.dll 同梱漏れ?）"));
    }
    return register_virtual_camera(*dir);
}

}  // namespace mirun::capture
