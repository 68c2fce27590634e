/*
 * Tests for the remembered background file and for how offers, selections and the receive policy
 * work together. The parser is tested on literal texts; the other tests run the functions on a
 * fresh SharedState and a temporary data directory, then look at the state, the file, the log or
 * the queued picture. Several tests are one sequence in which each step builds on the state the
 * step before left, so their lines cannot be reordered freely.
 */
#include "app/room_bg/selection/room_bg.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "app/room_bg/video_xfer.hpp"
#include "app/state/state.hpp"
#include "app/store/settings.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/log.hpp"
#include "signal/messages.hpp"

namespace mirun::app::room_bg {
namespace {

namespace fs = std::filesystem;
const std::string kImg = "data:image/png;base64,iVBORw0KGgo=";

// A file that cannot be opened reads as an empty string, so a missing file fails the comparison
// rather than throwing.
std::string file_text(const fs::path& p) {
    std::ifstream f(p);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(RememberedRoomBgFile, ReadingTheFormsTheFileTakes) {
    // The old form is a bare JSON string, here with blanks around it. It fills only the picture;
    // the rest keeps its defaults.
    const RememberedRoomBg old_form = *parse_remembered_room_bg("  \"" + kImg + "\" ");
    EXPECT_EQ(old_form.cropped, kImg);
    EXPECT_TRUE(old_form.remember);
    EXPECT_EQ(old_form.recv_policy, "auto");
    EXPECT_FALSE(parse_remembered_room_bg("null"));

    // A record without a picture is kept here because its policy is not "auto".
    const auto block = parse_remembered_room_bg(R"({"recv_policy":"block"})");
    ASSERT_TRUE(block);
    EXPECT_EQ(block->recv_policy, "block");
    EXPECT_FALSE(block->cropped);
    EXPECT_TRUE(block->remember);

    // The array form goes by position: picture, source, crop, auto_offer. The three fields after
    // the end keep their defaults.
    const auto arr = parse_remembered_room_bg(R"(["data:image/png;base64,AA==",null,[0,0,1,1],true])");
    ASSERT_TRUE(arr);
    EXPECT_TRUE(arr->auto_offer);
    EXPECT_EQ(arr->crop, (std::array<double, 4>{0, 0, 1, 1}));

    const std::string h(64, 'a');
    // The video's keys are in another order than the struct's fields and one is unknown, so this
    // shows they are read by name: size 9, w 1, h 2, dur_ms 5.
    const auto with_video = parse_remembered_room_bg(
        R"({"cropped":"x","video":{"dur_ms":5,"h":2,"w":1,"size":9,"hash":")" + h + R"(","extra":1}})");
    ASSERT_TRUE(with_video && with_video->video);
    EXPECT_EQ(*with_video->video, (RoomBgVideoMeta{h, 9, 1, 2, 5}));

    // In turn: a record of defaults only, a repeated key, a video without dur_ms, JSON cut short,
    // and a value that is neither a record nor text.
    for (const char* bad : {R"({"recv_policy":"auto"})", R"({"cropped":"x","cropped":"y"})",
                            R"({"cropped":"x","video":{"hash":"a","size":1,"w":1,"h":1}})", "[1,2", "42"})
        EXPECT_FALSE(parse_remembered_room_bg(bad)) << bad;
}

// The declaration order matters, since file is built from data and members are initialised in that
// order.
struct Selection : ::testing::Test {
    app::testing::TempDataDir data;
    std::shared_ptr<SharedState> st = std::make_shared<SharedState>();
    fs::path file = data.dir() / "roombg.json";
    // The user id is needed for an own offer to be filed among the candidates.
    Selection() {
        *st->session.my_user_id.lock() = "me";
        reset_video_transfers(*st);
    }
};

TEST_F(Selection, SavingWritesReducesOrRemovesTheFile) {
    ASSERT_TRUE(offer_room_bg(*st, kImg, std::nullopt, std::vector<double>{0.1, 0.2, 0.3, 0.4}, std::nullopt));
    // Compares the exact text, so the key order and the written nulls are fixed here too.
    EXPECT_EQ(file_text(file), R"({"cropped":")" + kImg +
                                   R"(","source":null,"crop":[0.1,0.2,0.3,0.4],"auto_offer":false,"remember":true,"recv_policy":"auto","video":null})");
    ASSERT_TRUE(set_room_bg_recv_policy(*st, "confirm"));
    // Leaves out auto_offer, which must stay as it is, and turns remember off. The file then
    // shrinks to the policy with all else at its defaults.
    set_room_bg_prefs(*st, std::nullopt, false);
    EXPECT_EQ(file_text(file),
              R"({"cropped":null,"source":null,"crop":null,"auto_offer":false,"remember":false,"recv_policy":"confirm","video":null})");
    EXPECT_EQ(load_remembered_room_bg()->recv_policy, "confirm");
    // The same record now has the default policy and nothing to remember, so saving deletes the
    // file.
    ASSERT_TRUE(set_room_bg_recv_policy(*st, "auto"));
    EXPECT_FALSE(fs::exists(file)) << "auto and not remembered: nothing to keep";
    // Policy names are case-sensitive.
    EXPECT_EQ(set_room_bg_recv_policy(*st, "Block").error(), "不正な受信ポリシーです");
}

TEST_F(Selection, RestoringTheRememberedBackgroundIsLoggedUnderTheDebugSwitch) {
    ASSERT_TRUE(offer_room_bg(*st, kImg, kImg, std::vector<double>{0.1, 0.2, 0.3, 0.4}, std::nullopt));
    // Without auto_offer the restore would read the record but not set roombg_restored, which is
    // checked at the end.
    set_room_bg_prefs(*st, true, std::nullopt);
    {
        base::log::Capture quiet;
        restore_room_bg(*st);
        EXPECT_FALSE(quiet.contains("roombg: remembered restored"));
    }
    // The switch is changed while the process runs, so this also relies on the setting being read
    // at each call.
    base::env::set_value("MIRUN_ROOMBG_DEBUG", "1");
    base::log::Capture log;
    restore_room_bg(*st);
    base::env::unset_value("MIRUN_ROOMBG_DEBUG");
    EXPECT_TRUE(log.contains("roombg: remembered restored auto_offer=true has_source=true"));
    EXPECT_TRUE(st->room_bg.roombg_restored.load());
}

TEST_F(Selection, AVideoInBadBase64OrWithVideosSwitchedOffIsRefusedAndNothingIsOffered) {
    // A line break inside, missing padding, padding in the middle, and a character outside the
    // alphabet.
    for (const std::string bad : {"AAAA\nAAAA", "AAA", "AA=A", "AAAA!AAA"}) {
        EXPECT_EQ(set_my_room_bg_video(*st, bad, kImg).error(), "bad-base64") << bad;
        EXPECT_EQ(st->room_bg.roombg_video.lock()->last_error, "bad-base64");
    }
    ::setenv("MIRUN_ROOMBG_VIDEO", "0", 1);
    // This text is valid base64, so the refusal can only come from the switch.
    const auto off = set_my_room_bg_video(*st, "AAAA", kImg);
    ::unsetenv("MIRUN_ROOMBG_VIDEO");
    EXPECT_EQ(off.error(), kVideoDisabled);
    EXPECT_FALSE(st->room_bg.my_room_bg.lock()->has_value());
    EXPECT_FALSE(st->room_bg.my_room_bg_video.lock()->has_value());
    // The cache directory may not exist at all or may exist empty; what counts is that no refused
    // video left a file.
    EXPECT_TRUE(!fs::exists(data.dir() / "bgvideo") || fs::is_empty(data.dir() / "bgvideo"));
}

TEST_F(Selection, OffersFromPeersAreCheckedAndSelectionsFollowThePolicy) {
    st->layout.layout_host.lock()->host_id = "host";
    // Another image type, another media type, a blank in the payload, and a prefix in capitals.
    // Each is refused before a candidate is stored.
    for (const std::string bad : {"data:image/svg+xml;base64,PHN2Zz4=", "data:text/html;base64,AAAA",
                                  "data:image/png;base64,not base64", "DATA:IMAGE/PNG;base64,AAAA"}) {
        on_roombg_offer(*st, "p1", bad, "P", std::nullopt);
        EXPECT_FALSE(st->room_bg.roombg_candidates.lock()->contains("p1")) << bad;
    }
    // The hash is 64 characters long, as many as the valid ones in these tests, so its characters
    // and not its length must cause the refusal. The picture is still accepted without the video.
    signal::RoombgVideoWire wire{"../" + std::string(61, 'a'), 100, 32, 32, 1000};
    // The picker once got 15 MB of an offerer's name: it is cut as a name card's is.
    on_roombg_offer(*st, "p1", kImg, std::string(15u << 20, 'P'), wire);
    ASSERT_TRUE(st->room_bg.roombg_candidates.lock()->contains("p1"));
    EXPECT_FALSE(st->room_bg.roombg_candidates.lock()->at("p1").video) << "a hash that is no file name is refused";
    EXPECT_EQ(room_bg_candidates_json(*st)[0][1], std::string(kMaxNameCodePoints, 'P'));

    accept_roombg_select(*st, "p2", "p1", "");
    EXPECT_EQ(*st->room_bg.roombg_current.lock(), "") << "only the host selects";

    // Set directly in the state, so neither the file nor the video handling of
    // set_room_bg_recv_policy takes part.
    RememberedRoomBg confirm;
    confirm.recv_policy = "confirm";
    *st->room_bg.remembered_room_bg.lock() = confirm;
    accept_roombg_select(*st, "host", "p1", "");
    EXPECT_EQ(*st->room_bg.roombg_current.lock(), "p1");
    EXPECT_EQ(*st->room_bg.roombg_pending_confirm.lock(), "p1");
    // While the question is open nothing may be queued; the picture appears only after the answer
    // below.
    EXPECT_TRUE(take_pending_room_bg(*st).is_null());
    confirm_room_bg(*st, true);
    EXPECT_EQ(take_pending_room_bg(*st), nlohmann::json::array({"p1", kImg}));

    ASSERT_TRUE(set_room_bg_recv_policy(*st, "block"));
    // The empty revision keeps this from being taken as a repeat of the selection above, so
    // "block" is really applied to it.
    accept_roombg_select(*st, "host", "p1", "");
    EXPECT_EQ(*st->room_bg.roombg_pending_confirm.lock(), "");
    EXPECT_TRUE(take_pending_room_bg(*st).is_null());

    // The peer is still the current owner under "block", so forgetting it has to clear the choice
    // as well as the candidate.
    forget_peer_room_bg(*st, "p1");
    EXPECT_EQ(*st->room_bg.roombg_current.lock(), "");
    EXPECT_FALSE(st->room_bg.roombg_candidates.lock()->contains("p1"));
}

TEST_F(Selection, RevisionsNameImageAndVideo) {
    const std::string rev = room_bg_rev(kImg, std::nullopt);
    EXPECT_EQ(rev.size(), 8u);
    // With no bytes to mix in, the hash is its starting value.
    EXPECT_EQ(room_bg_rev("", std::nullopt), "811c9dc5");
    const RoomBgVideoMeta a{std::string(64, 'a'), 1, 1, 1, 1}, b{std::string(64, 'b'), 1, 1, 1, 1};
    EXPECT_EQ(room_bg_rev(kImg, a), rev + ":" + std::string(16, 'a'));
    // The picture is the same, so only the video part can make the two differ.
    EXPECT_NE(room_bg_rev(kImg, a), room_bg_rev(kImg, b));
}

}  // namespace
}  // namespace mirun::app::room_bg
