// The notices the program leaves for the page are texts of the page's source dictionary: the
// page finds each there and shows the page's language in its place. A notice reworded here and
// not there would reach every page untranslated.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <string>

#include "app/layout/host_controls.hpp"
#include "app/net/media/classify_gpu.hpp"
#include "app/net/room/events.hpp"
#include "app/net/session/session_rules.hpp"
#include "app/output/stream_view.hpp"
#include "app/output/vcam_output.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "platform/vcam/vcam.hpp"
#include "ui/embedded_pages.hpp"

namespace mirun::app {
namespace {

std::string source_dictionary() {
    for (const auto& page : ui::embedded_pages()) {
        if (std::string_view(page.path) != "i18n/ja.js") continue;
        std::string out(page.raw_size, '\0');
        uLongf len = static_cast<uLongf>(page.raw_size);
        if (uncompress(reinterpret_cast<Bytef*>(out.data()), &len, page.zlib_data, static_cast<uLong>(page.zlib_size)) != Z_OK)
            return {};
        return out;
    }
    return {};
}

// As the dictionary writes a text: one quoted string.
std::string as_written(std::string_view text) { return "'" + std::string(text) + "'"; }

TEST(PageNotices, EveryNoticeIsATextOfTheSourceDictionary) {
    const std::string dict = source_dictionary();
    ASSERT_FALSE(dict.empty());
    app::testing::TempDataDir no_devices;
    const std::string sticky = "[sticky]";
    std::vector<std::string> notices = {
        net::kick_notice(std::nullopt, 0),
        net::kick_notice(net::KickUntil(std::in_place, std::nullopt), 0),
        net::kRoomLockedNotice,
        net::kRoomFullNotice,
        net::kUserIdInUseNotice,
        layout::kHostGoneNotice,
        net::kReplacedNotice,
        kVcamThreadToast,
        net::kKickRateToast,
        kStreamModeFailedToast,
        platform::vcam::setup_advice(no_devices.root()),
    };
    for (uint8_t cls = 0; cls < 3; ++cls) {
        auto toast = net::gpu_class_toast(cls);
        ASSERT_TRUE(toast && toast->starts_with(sticky));
        notices.push_back(toast->substr(sticky.size()));
    }
    for (const auto& n : notices) EXPECT_NE(dict.find(as_written(n)), std::string::npos) << n;
    // A notice with a number: the dictionary holds it with the number's place named.
    const std::string minutes = net::kick_notice(net::KickUntil(std::in_place, 5 * 60000), 0);
    const auto at = minutes.find('5');
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(dict.find(as_written(minutes.substr(0, at) + "{minutes}" + minutes.substr(at + 1))), std::string::npos)
        << minutes;
}

}  // namespace
}  // namespace mirun::app
