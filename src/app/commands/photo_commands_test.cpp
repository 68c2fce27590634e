// Photos through the command table and a real compositor loop on the CPU path.
#include <gtest/gtest.h>

#include <regex>

#include "app/commands/commands.hpp"
#include "app/compose/compositor.hpp"
#include "app/compose/image_layers.hpp"
#include "app/net/room/photo_request.hpp"
#include "app/output/photo.hpp"
#include "app/state/room_wire.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "platform/shared_memory/test_namespace.hpp"
#include "platform/system/opener.hpp"

namespace mirun::app::commands {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Drives the photo commands by name through the command table, with a shared state whose room
// messages are recorded and a photo folder inside a temporary directory. A shot of zero seconds is
// armed by photo_start, taken by a tick of the compositor loop and written by a save the test
// waits for; status and files then show the outcome. The settings are environment variables of the
// whole process, so the fixture sets them on the way in and clears them on the way out.
class PhotoCommands : public ::testing::Test {
protected:
    PhotoCommands() {
        base::env::set_value("MIRUN_GPU", "0");
        base::env::set_value("MIRUN_PHOTO_DIR", (data_.root() / "shots").string());
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = room_.state;
        app_.net_tx = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    ~PhotoCommands() override {
        base::env::unset_value("MIRUN_GPU");
        base::env::unset_value("MIRUN_PHOTO_DIR");
        base::env::unset_value("MIRUN_PHOTO");
        // Drops the opener a test installed, whose lambda refers to a local of that test.
        platform::system::set_opener({});
    }
    platform::shell::CommandReply invoke(std::string_view name, const json& args = json::object()) {
        // The placeholder survives when no answer comes during the call, so a silent command fails
        // the comparison of its text.
        platform::shell::CommandReply reply{false, "<no answer>"};
        invoke_handler(app_, command_table(), name, args.dump(), [&](auto r) { reply = std::move(r); });
        return reply;
    }
    json status() { return json::parse(invoke("photo_status").text); }
    std::vector<std::string> files() {
        std::vector<std::string> out;
        // With the error code a folder that does not exist yet gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(data_.root() / "shots", ec))
            out.push_back(e.path().filename().string());
        return out;
    }
    // Ends the flood gap of the last arming without waiting for it.
    void age_last_arming() { app_.shared->compose.photo_state.lock()->armed_at = Clock::now() - 2s; }

    platform::shm::TestNamespace ns;
    testing::TempDataDir data_;
    testing::RoomWire room_{"aaaaaaaa", "bbbbbbbb"};
    AppState app_;
    std::optional<net::NetReceiver> rx_;
};

TEST_F(PhotoCommands, ShotOfTheCanvasIsSavedAndASecondOneSoonAfterIsRefused) {
    CompositorLoop loop(app_.shared, nullptr);
    // 8 x 8 pixels with 200 in each byte, alpha included, so the canvas is not empty when the shot
    // is taken.
    push_image_layer(*app_.shared, std::vector<uint8_t>(8 * 8 * 4, 200), 8, 8);
    app_.shared->session.session_active = true;
    EXPECT_EQ(invoke("photo_start", {{"sec", 0}, {"all", false}}).text, "null");
    EXPECT_EQ(invoke("photo_start", {{"sec", 0}, {"all", false}}).text, "撮影中です");
    loop.tick();
    ASSERT_TRUE(wait_for_photo_saves(10s));
    json s = status();
    // Parsing into nlohmann::json sorts the keys, so their order is checked on the text. The 46
    // characters end at the colon after total_ms.
    EXPECT_EQ(invoke("photo_status").text.substr(0, 46), R"({"counting":false,"remaining_ms":0,"total_ms":)");
    EXPECT_EQ(s["seq"], 1);
    EXPECT_EQ(s["last_ok"], true);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_EQ(s["last_file"], files()[0]);
    EXPECT_TRUE(std::regex_match(files()[0], std::regex(R"(Mirun_\d{8}_\d{6}\.png)")));
    // Saved already, yet still within 1.5 s of its arming.
    EXPECT_EQ(invoke("photo_start", {{"sec", 0}, {"all", false}}).text, "撮影中です");

    // A countdown cancelled by leaving the room takes no photo.
    age_last_arming();
    EXPECT_EQ(invoke("photo_start", {{"sec", 3}, {"all", false}}).text, "null");
    EXPECT_EQ(status()["total_ms"], 3000);
    EXPECT_EQ(invoke("leave_room").text, "null");
    EXPECT_EQ(status()["counting"], false);
    // seq moves when a shot ends, saved or failed: the cancelled one leaves it at 1, the empty one
    // below makes it 2.
    EXPECT_EQ(status()["seq"], 1);

    // A transparent canvas: "empty", counted, no file.
    app_.shared->layers.lock()->clear();
    age_last_arming();
    EXPECT_EQ(invoke("photo_start", {{"sec", 0}, {"all", false}}).text, "null");
    loop.tick();
    ASSERT_TRUE(wait_for_photo_saves(10s));
    EXPECT_EQ(status()["last_error"], "empty");
    EXPECT_EQ(status()["seq"], 2);
    EXPECT_EQ(files().size(), 1u);
    app_.shared->session.session_active = false;
}

// This machine is aaaaaaaa and the host is bbbbbbbb at first; setting host_id to aaaaaaaa turns
// the roles round halfway.
TEST_F(PhotoCommands, RoomShotIsTheHostsAndOnlyTheHostsRequestIsFollowed) {
    base::log::Capture logs;
    EXPECT_EQ(invoke("photo_start", {{"sec", 3}, {"all", true}}).text, "全員に出力はホストのみ");
    EXPECT_TRUE(room_.sent().empty());
    net::handle_peer_photo_request(*app_.shared, "cccccccc", 3);
    EXPECT_TRUE(logs.contains("photo: ignored reason=not-host from=cccccccc"));
    EXPECT_EQ(status()["counting"], false);
    // The cap of 10 seconds holds for a request from the host too, hence 10000 ms.
    net::handle_peer_photo_request(*app_.shared, "bbbbbbbb", 30);
    EXPECT_TRUE(logs.contains("photo: armed sec=10 src=host"));
    EXPECT_EQ(status()["total_ms"], 10000);
    // Ends the countdown just armed, which would make the next photo_start busy.
    invoke("leave_room");

    app_.shared->layout.layout_host.lock()->host_id = "aaaaaaaa";
    age_last_arming();
    EXPECT_EQ(invoke("photo_start", {{"sec", 3}, {"all", true}}).text, "null");
    auto sent = room_.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dump(), R"({"sec":3,"type":"photo"})");
    EXPECT_EQ(status()["total_ms"], 3000);
    // Busy: refused before anything is sent.
    EXPECT_EQ(invoke("photo_start", {{"sec", 3}, {"all", true}}).text, "撮影中です");
    // sent() empties the record when it is read, so nothing here means that the refused call sent
    // nothing.
    EXPECT_TRUE(room_.sent().empty());

    // The variable is read at each call, so the change takes effect at once, for own shots and for
    // the host's requests.
    base::env::set_value("MIRUN_PHOTO", "0");
    EXPECT_EQ(invoke("photo_start", {{"sec", 0}, {"all", false}}).text, "撮影は無効です");
    net::handle_peer_photo_request(*app_.shared, "aaaaaaaa", 3);
    EXPECT_TRUE(logs.contains("photo: ignored reason=disabled from=aaaaaaaa"));
}

TEST_F(PhotoCommands, OpenFolderMakesItAndHandsItToTheOpener) {
    std::vector<std::filesystem::path> opened;
    platform::system::set_opener([&](const std::filesystem::path& p) -> std::expected<void, std::string> {
        opened.push_back(p);
        return std::unexpected(std::string("no desktop"));  // errors are not the command's
    });
    EXPECT_EQ(invoke("photo_open_dir").text, "null");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], data_.root() / "shots");
    // No photo was taken in this test, so the folder comes from the command itself.
    EXPECT_TRUE(std::filesystem::is_directory(data_.root() / "shots"));
}

}  // namespace
}  // namespace mirun::app::commands
