// Badges, peer image avatars, image layers, the avatar copy and the guide through the command table.
#include <gtest/gtest.h>

#include "app/arrangement/mode_b.hpp"
#include "app/commands/commands.hpp"
#include "app/layers/canvas.hpp"
#include "app/layers/layer.hpp"
#include "app/net/room/events.hpp"
#include "app/state/state.hpp"
#include "app/store/badge_files.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"

namespace mirun::app::commands {
namespace {

// Checks through the command table that pictures from the page and from peers are verified before
// they change anything: badges, avatars, image layers, the layout guide and room items. The cases
// call commands with JSON arguments, then look at the answer, the shared state or the file on
// disk. Pictures wait in queues as data URLs, are handed out once by the take_pending commands and
// come back as RGBA in Base64. The helper here makes such payloads with an exact decoded length,
// so that a buffer one byte short can be tried.
std::string b64_zeros(size_t bytes) {
    // Whole groups of three zero bytes are "AAAA"; the rest is padded.
    std::string out(bytes / 3 * 4, 'A');
    // 16 bytes are five groups, 20 letters, with one byte left over: the padding makes it 24
    // characters. 15 bytes need no padding and give 20.
    if (bytes % 3 == 1) out += "AA==";
    if (bytes % 3 == 2) out += "AAA=";
    return out;
}

// gtest builds the fixture anew for each case, so each gets a fresh state and data directory. No
// room is joined: my_user_id is empty until a test sets it.
class PictureCommands : public ::testing::Test {
protected:
    PictureCommands() {
        auto [tx, rx] = base::make_channel<net::NetCommand>();
        app_.shared = SharedState::create();
        app_.net_tx = std::move(tx);
        rx_.emplace(std::move(rx));
    }
    platform::shell::CommandReply invoke(std::string_view name, const Json& args = Json::object()) {
        platform::shell::CommandReply reply{false, "<no answer>"};
        bool handled = invoke_handler(app_, command_table(), name, args.dump(), [&](auto r) { reply = std::move(r); });
        // Tells a name that the handler did not take from one that was taken but gave no answer.
        if (!handled) reply.text = "<unhandled>";
        return reply;
    }
    // The result has two layers, a failed read and an absent file; both become the same marker,
    // which cannot be mistaken for an empty file.
    std::string file(const char* name) {
        auto text = base::read_file(data_.dir() / name);
        return text && *text ? **text : std::string("<missing>");
    }
    SharedState& st() { return *app_.shared; }
    testing::TempDataDir data_;
    AppState app_;
    // Keeps the receiving end of net_tx alive, since set_image_source may send a restart to it.
    std::optional<net::NetReceiver> rx_;
};

const std::string kPng = "data:image/png;base64,iVBORw0KGgo=";

TEST_F(PictureCommands, OwnBadgeIsClampedSavedCompactlyAndQueuedOnceInARoom) {
    // Each number lies beyond its limit: size 100 becomes 80, offX -100 becomes -60, offY 75
    // becomes 60 and border 25 becomes 20.
    auto r = invoke("set_char_badge", {{"show", true}, {"size", 100}, {"offX", -100}, {"offY", 75}, {"border", 25}, {"img", kPng}});
    ASSERT_TRUE(r.ok) << r.text;
    // Compared as whole text, which also pins the order of the keys, the absence of blanks and the
    // .0 of whole numbers.
    EXPECT_EQ(file("charbadge.json"),
              R"({"show":true,"size":80.0,"off_x":-60.0,"off_y":60.0,"border":20.0,"img":")" + kPng + "\"}");
    // Outside a room nothing is queued and no entry appears.
    EXPECT_TRUE(st().session.peer_badges.lock()->empty());
    EXPECT_EQ(invoke("take_pending_badge_imgs").text, "[]");

    *st().session.my_user_id.lock() = "me";
    // Size 1 is raised to 5. The same picture is set twice, yet one entry waits afterwards,
    // because a later picture of a user takes the place of the one in the queue.
    ASSERT_TRUE(invoke("set_char_badge", {{"show", true}, {"size", 1}, {"offX", 0}, {"offY", 0}, {"border", 3}, {"img", kPng}}).ok);
    ASSERT_TRUE(invoke("set_char_badge", {{"show", true}, {"size", 1}, {"offX", 0}, {"offY", 0}, {"border", 3}, {"img", kPng}}).ok);
    EXPECT_EQ(st().session.peer_badges.lock()->at("me").size, 5.0);
    // The 3.0 is not queued with the picture: it is the border found in peer_badges at the moment
    // the queue is taken.
    EXPECT_EQ(invoke("take_pending_badge_imgs").text, Json::array({Json::array({"me", kPng, 3.0})}).dump());
    EXPECT_EQ(invoke("take_pending_badge_imgs").text, "[]");
    // Without a picture the stored one stays.
    ASSERT_TRUE(invoke("set_char_badge", {{"show", false}, {"size", 30}, {"offX", 0}, {"offY", 0}, {"border", 4}, {"img", nullptr}}).ok);
    // A null img arrives as an empty optional. The other fields are still taken over, but nothing
    // is queued, as there is no new picture to decode.
    EXPECT_EQ(Json::parse(invoke("get_char_badge").text)["img"], kPng);
    EXPECT_EQ(invoke("take_pending_badge_imgs").text, "[]");
}

TEST_F(PictureCommands, BadBadgePicturesChangeNothing) {
    const std::string before = invoke("get_char_badge").text;
    // The first is the longest text the length check refuses, 10 characters; the second is not a
    // raster type. The third has 22 + 199976 + 4 = 200002 characters; taking off 2 keeps its
    // Base64 in whole groups of four, so its length alone is the reason.
    for (const std::string& img : {std::string("data:image"), std::string("data:image/svg+xml;base64,PHN2Zz4="),
                                   "data:image/png;base64," + std::string(200000 - 22 - 2, 'A') + "AAAA"}) {
        auto r = invoke("set_char_badge", {{"show", true}, {"size", 50}, {"offX", 1}, {"offY", 1}, {"border", 1}, {"img", img}});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.text, "バッジ画像が不正です（dataURL 形式・200KB 以下）");
    }
    // The whole badge is compared, because the refused calls also carried a new show, size, offset
    // and border, and none of these may be taken over.
    EXPECT_EQ(invoke("get_char_badge").text, before);
    EXPECT_EQ(file("charbadge.json"), "<missing>");
    // Exactly the bound passes.
    EXPECT_TRUE(invoke("set_char_badge", {{"show", true}, {"size", 50}, {"offX", 1}, {"offY", 1}, {"border", 1},
                                          {"img", "data:image/png;base64," + std::string(200000 - 22 - 2, 'A')}})
                    .ok);
}

TEST_F(PictureCommands, BadgeFileReadsAnyOrderWithDefaultsAndRefusesRepeats) {
    // Missing keys get defaults: size 30, no offset, border 4 and no picture.
    auto only_show = parse_local_badge(R"({"show":true})");
    ASSERT_TRUE(only_show);
    EXPECT_EQ(*only_show, (LocalBadge{true, 30.0, 0.0, 0.0, 4.0, std::nullopt}));
    // An unknown key is skipped whatever its value is, and img is taken as it stands: the reader
    // does not check that it is a data URL.
    auto shuffled = parse_local_badge(R"({"img":"x","border":2.5,"extra":[1],"size":7})");
    ASSERT_TRUE(shuffled);
    EXPECT_EQ(shuffled->border, 2.5);
    EXPECT_EQ(shuffled->img, "x");
    // A repeated key makes the whole text invalid, instead of letting one of the two values win.
    EXPECT_FALSE(parse_local_badge(R"({"show":true,"show":false})"));
    EXPECT_FALSE(parse_local_badge("not json"));
    EXPECT_FALSE(parse_local_badge(R"({"size":"big"})"));
    // 0.1 has no exact binary form, so the writer must give enough digits for the reader to get
    // the same double back.
    LocalBadge b{true, 12.5, -3.25, 0.1, 4.0, kPng};
    EXPECT_EQ(parse_local_badge(local_badge_json_text(b)), b);
}

TEST_F(PictureCommands, BadgePixelsAreCheckedPremultipliedAndDroppedForStrangers) {
    const std::string one_px = "/4AAgA==";  // r 255, g 128, b 0, a 128
    struct Case {
        uint32_t w, h;
        std::string b64;
        // Only the start of the answer, since the decoder's own words follow in the last case.
        std::string error;
    } cases[] = {
        {513, 256, one_px, "バッジ画像サイズが不正です（513x256）"},
        {0, 256, one_px, "バッジ画像サイズが不正です（0x256）"},
        {256, 256, b64_zeros(262143), "バッジ画像のサイズが width×height×4 と一致しません"},
        {1, 1, "/4AAgA=", "バッジ画像のデコードに失敗: "},
    };
    // The texts show the order of the checks. The first two are refused for their sides, whatever
    // the payload; the third is one byte short of 256 x 256 x 4 = 262144; the last lacks one
    // padding character.
    for (const auto& c : cases) {
        auto r = invoke("set_char_badge_pixels", {{"userId", "a"}, {"rgbaB64", c.b64}, {"width", c.w}, {"height", c.h}});
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.text.starts_with(c.error)) << r.text;
    }
    // Nobody called a is known yet: the call succeeds, the pixels are dropped and no entry
    // appears.
    EXPECT_TRUE(invoke("set_char_badge_pixels", {{"userId", "a"}, {"rgbaB64", one_px}, {"width", 1}, {"height", 1}}).ok);
    EXPECT_TRUE(st().session.peer_badges.lock()->empty());
    (*st().session.peer_badges.lock())["a"];
    ASSERT_TRUE(invoke("set_char_badge_pixels", {{"userId", "a"}, {"rgbaB64", one_px}, {"width", 1}, {"height", 1}}).ok);
    const auto img = st().session.peer_badges.lock()->at("a").image;
    ASSERT_TRUE(img);
    // Stored as b, g, r, a, with the colours scaled by 128/255: 0 stays 0, 128 becomes 64 and 255
    // becomes 128.
    EXPECT_EQ(*img->pixels, (std::vector<uint8_t>{0, 64, 128, 128}));
}

TEST_F(PictureCommands, PeerImagePixelsMakeOneLayerOnlyForAnnouncedPeers) {
    const Json args{{"userId", "p1"}, {"rgbaB64", b64_zeros(16)}, {"width", 2}, {"height", 2}};
    // The 16 bytes fit 2 x 2, so only the missing entry in image_source_peers keeps the layer from
    // appearing; the answer is still a success.
    EXPECT_EQ(invoke("set_peer_image_pixels", args).text, "null");
    EXPECT_FALSE(find_layer_index(*st().layers.lock(), "peer:p1"));
    st().session.image_source_peers.lock()->insert("p1");
    EXPECT_TRUE(invoke("set_peer_image_pixels", args).ok);
    // The second call must put its pixels into the existing layer; another layer of the same name
    // would make the count below 2.
    EXPECT_TRUE(invoke("set_peer_image_pixels", args).ok);
    const auto layers = st().layers.snapshot();
    EXPECT_EQ(std::count_if(layers.begin(), layers.end(), [](const LayerState& l) { return l.name == "peer:p1"; }), 1);
    auto r = invoke("set_peer_image_pixels", {{"userId", "p1"}, {"rgbaB64", b64_zeros(15)}, {"width", 2}, {"height", 2}});
    EXPECT_EQ(r.text, "画像アバターのサイズが width×height×4 と一致しません");
}

TEST_F(PictureCommands, APeerImageLayerAddedInModeBTakesTheNextPersonalSlot) {
    st().layers.lock()->push_back(default_layer(LayerKind::peer, "peer:p0", 0));
    // Switched on while p0 is the only layer, so p0 holds the first slot and p1 has to take the
    // second.
    arrangement::switch_mode_b(st(), true);
    const NormRect first = st().layers.lock()->at(0).rect;
    st().session.image_source_peers.lock()->insert("p1");
    ASSERT_TRUE(invoke("set_peer_image_pixels", {{"userId", "p1"}, {"rgbaB64", b64_zeros(16)}, {"width", 2}, {"height", 2}}).ok);
    auto layers = st().layers.snapshot();
    ASSERT_EQ(layers.size(), 2u);
    EXPECT_EQ(layers[0].rect, first);  // nobody else moves
    // selfH on 1280 x 720 with the default size and gap: the second slot of the row.
    EXPECT_NEAR(layers[1].rect.x, 0.135f, 1e-6);
    // In pixels of 1280 x 720 the slot starts at x 172.8 and y 21.6 and is 129.6 wide. The
    // tolerance absorbs the rounding of float fractions.
    EXPECT_NEAR(layers[1].rect.y, 0.03f, 1e-6);
    EXPECT_NEAR(layers[1].rect.w, 0.10125f, 1e-6);
    EXPECT_EQ(layers[1].mask, MaskShape::circle);
}

TEST_F(PictureCommands, ImageLayersAreCheckedBeforeThePayloadAndNeverShareAKey) {
    // 4097 is one above the largest side. The payload is malformed as well, so the text about the
    // size proves that the side was checked first.
    auto big = invoke("add_image_layer", {{"rgbaB64", "not base64 at all"}, {"width", 4097}, {"height", 1}});
    EXPECT_EQ(big.text, "画像サイズが不正です（4097x1）");
    EXPECT_EQ(invoke("add_image_layer", {{"rgbaB64", ""}, {"width", 0}, {"height", 1}}).text, "画像サイズが不正です（0x1）");
    // The largest side in its cheapest form: 4096 x 1 x 4 = 16384 bytes.
    const Json wide{{"rgbaB64", b64_zeros(16384)}, {"width", 4096}, {"height", 1}};
    auto a = invoke("add_image_layer", wide), b = invoke("add_image_layer", wide);
    ASSERT_TRUE(a.ok && b.ok);
    // The answer is the layer's name as a JSON string. Layers are looked up by name, so two equal
    // pictures added one after the other must still get different names.
    EXPECT_TRUE(Json::parse(a.text).get<std::string>().starts_with("image:"));
    EXPECT_NE(a.text, b.text);
    auto short_src = invoke("set_image_source", {{"rgbaB64", b64_zeros(15)}, {"width", 2}, {"height", 2}});
    EXPECT_EQ(short_src.text, "画像データのサイズが width×height×4 と一致しません");
    // The refused picture left no avatar layer behind; the full 16 bytes below create it.
    EXPECT_FALSE(find_layer_index(*st().layers.lock(), "avatar image"));
    EXPECT_TRUE(invoke("set_image_source", {{"rgbaB64", b64_zeros(16)}, {"width", 2}, {"height", 2}}).ok);
    EXPECT_TRUE(find_layer_index(*st().layers.lock(), "avatar image"));
}

// The bridge lets each picture command take its largest picture; every other call stays small.
TEST_F(PictureCommands, PictureCallsMayCarryTheirLargestPicture) {
    // Length of padded Base64: the bytes divided by 3, rounded up, times 4. 4096 x 4096 pixels are
    // 67108864 bytes and thus 89478488 characters.
    auto b64_of = [](std::size_t w, std::size_t h) { return (w * h * 4 + 2) / 3 * 4; };
    const CanvasSize canvas = canvas_size();
    const std::pair<const char*, std::size_t> largest[] = {
        {"add_image_layer", b64_of(4096, 4096)},
        {"set_image_source", b64_of(4096, 4096)},
        {"set_peer_image_pixels", b64_of(4096, 4096)},
        {"set_layout_guide_pixels", b64_of(canvas.width, canvas.height)},
        {"set_room_bg_pixels", b64_of(canvas.width, canvas.height)},
    };
    for (auto [name, payload] : largest) {
        const std::size_t limit = command_body_limit(command_table(), name);
        // The 1000 leave room for the rest of the call, such as names and sizes. The upper bound
        // keeps the limit close to the need: less than 1 MiB above the payload, or the ordinary
        // limit when the canvas is small enough to fit it.
        EXPECT_GT(limit, payload + 1000) << name;
        EXPECT_LT(limit, std::max<std::size_t>(payload + (1u << 20), platform::shell::kMaxCommandBodyBytes + 1)) << name;
    }
    for (const char* name : {"get_state", "set_char_badge_pixels", "save_avatar_image", "no_such_command"})
        EXPECT_EQ(command_body_limit(command_table(), name), platform::shell::kMaxCommandBodyBytes) << name;
}

TEST_F(PictureCommands, AvatarImageCopySurvivesAsWrittenAndDamageReadsAsNull) {
    EXPECT_EQ(invoke("load_avatar_image").text, "null");
    // 10 characters are refused and the bare prefix of 11 passes: the command looks at length and
    // prefix, not at what follows.
    EXPECT_FALSE(invoke("save_avatar_image", {{"dataUrl", "data:image"}}).ok);
    ASSERT_TRUE(invoke("save_avatar_image", {{"dataUrl", "data:image/"}}).ok);
    ASSERT_TRUE(invoke("save_avatar_image", {{"dataUrl", kPng}}).ok);
    EXPECT_EQ(file("avatar_image.json"), R"({"img":")" + kPng + "\"}");
    EXPECT_EQ(invoke("load_avatar_image").text, Json(kPng).dump());
    // A string where an object belongs, an img that is not a data URL, and JSON that breaks off:
    // each reads like a file that isn't there.
    for (const char* damaged : {R"("data:image/png;base64,AAAA")", R"({"img":"https://example.invalid/a.png"})", "{"}) {
        ASSERT_TRUE(base::write_file_atomic(data_.dir() / "avatar_image.json", damaged));
        EXPECT_EQ(invoke("load_avatar_image").text, "null") << damaged;
    }
}

TEST_F(PictureCommands, GuideMustMatchTheCanvas) {
    // Four bytes are right for 1 x 1, so only the difference from the canvas can be the reason for
    // the refusal.
    auto r = invoke("set_layout_guide_pixels", {{"rgbaB64", b64_zeros(4)}, {"width", 1}, {"height", 1}});
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.text.starts_with("ガイドサイズが不正です（1x1 ≠ キャンバス"));
    EXPECT_FALSE(st().compose.layout_guide.snapshot());
}

// A guide as wide as the widest canvas the program accepts. Its own process fixes the canvas
// first (CTest runs each case alone); a run of the whole binary has fixed it already and skips.
TEST(GuideOnTheWidestCanvas, IsTakenAtTheCanvasSize) {
    // The greatest width with the least height tests the longest side while keeping the payload
    // small.
    const CanvasSize wide{kMaxCanvasSize.width, kMinCanvasSize.height};
    init_canvas_size(wide, std::nullopt);
    if (canvas_size() != wide) GTEST_SKIP() << "the canvas of this process was fixed before";
    AppState app;
    app.shared = SharedState::create();
    auto [tx, rx] = base::make_channel<net::NetCommand>();
    app.net_tx = std::move(tx);
    const Json args{{"rgbaB64", b64_zeros(size_t(wide.width) * wide.height * 4)},
                    {"width", wide.width},
                    {"height", wide.height}};
    platform::shell::CommandReply reply{false, "<no answer>"};
    ASSERT_TRUE(invoke_handler(app, command_table(), "set_layout_guide_pixels", args.dump(),
                               [&](auto r) { reply = std::move(r); }));
    EXPECT_TRUE(reply.ok) << reply.text;
    auto guide = app.shared->compose.layout_guide.snapshot();
    ASSERT_TRUE(guide);
    EXPECT_EQ(guide->width, wide.width);
}

// A peer's pictures: only raster data URLs are queued, and only the newest per peer waits.
TEST_F(PictureCommands, PeerBadgeFloodCollapsesAndForeignPicturesAreRefused) {
    *st().session.my_user_id.lock() = "me";
    // Refused for its type; the next one for its length, 22 + 200000 characters.
    net::on_charbadge(st(), "bad", false, true, 30, 0, 0, 4, std::string("data:image/svg+xml;base64,PHN2Zz4="));
    net::on_charbadge(st(), "bad", false, true, 30, 0, 0, 4, "data:image/png;base64," + std::string(200000, 'A'));
    EXPECT_TRUE(st().session.pending_badge_images.lock()->empty());
    // The pictures alternate between two texts. The last round, i = 999, is odd and sends the
    // short one, which is the one expected in the queue.
    for (int i = 0; i < 1000; ++i)
        net::on_charbadge(st(), "flood", false, true, 30, 0, 0, 4, "data:image/png;base64,AAAA" + std::string(i % 2 ? "" : "AAAA"));
    net::on_charbadge(st(), "calm", false, true, 30, 0, 0, 4, kPng);
    auto queued = Json::parse(invoke("take_pending_badge_imgs").text);
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0][0], "flood");
    EXPECT_EQ(queued[0][1], "data:image/png;base64,AAAA");
    EXPECT_EQ(queued[1][0], "calm");
}

}  // namespace
}  // namespace mirun::app::commands

namespace mirun::app::commands {
namespace {

// Clears the switch that a test sets for the whole process. A destructor also runs when a failed
// assertion ends the test early.
class RoomItemCommands : public PictureCommands {
protected:
    ~RoomItemCommands() override { base::env::unset_value("MIRUN_ROOMITEMS"); }
};

const std::string kGif = "data:image/gif;base64,R0lGODlh";

TEST_F(RoomItemCommands, PlacingNeedsARunningSessionAndSlotZero) {
    EXPECT_EQ(invoke("set_my_room_item", {{"slot", 0}, {"dataUrl", kGif}}).text, "not-in-room");
    // An id left from an earlier room is not a room.
    *st().session.my_user_id.lock() = "me";
    EXPECT_EQ(invoke("set_my_room_item", {{"slot", 0}, {"dataUrl", kGif}}).text, "not-in-room");
    st().session.session_active.store(true);
    // The session runs from here on, so the later checks show: slot 1 is refused by its number,
    // the JPEG by its type, and then the GIF is taken.
    EXPECT_EQ(invoke("set_my_room_item", {{"slot", 1}, {"dataUrl", kGif}}).text, "slot");
    EXPECT_EQ(invoke("set_my_room_item", {{"slot", 0}, {"dataUrl", "data:image/jpeg;base64,/9j/"}}).text, "invalid");
    EXPECT_EQ(invoke("set_my_room_item", {{"slot", 0}, {"dataUrl", kGif}}).text, "null");
    // The name is built from the user id and the slot: me and 0 give item:me:0.
    EXPECT_EQ(invoke("take_pending_room_items").text, Json::array({Json::array({"item:me:0", kGif})}).dump());
    EXPECT_EQ(invoke("take_pending_room_items").text, "[]");
    EXPECT_EQ(invoke("clear_my_room_item", {{"slot", 3}}).text, "slot");
    base::env::set_value("MIRUN_ROOMITEMS", "0");
    // Slot 1 was refused as "slot" above; now the switch answers first.
    EXPECT_EQ(invoke("set_my_room_item", {{"slot", 1}, {"dataUrl", kGif}}).text, "disabled");
    // Clearing works even when room items are switched off, so an item placed earlier can still be
    // removed.
    EXPECT_EQ(invoke("clear_my_room_item", {{"slot", 0}}).text, "null");
    EXPECT_TRUE(st().room_items.room_item_urls.lock()->empty());
    EXPECT_EQ(Json::parse(invoke("get_capabilities").text)["room_item_limit"], 0);
}

TEST_F(RoomItemCommands, FramesWithBadBase64AreRefusedBeforeAnythingIsStored) {
    *st().session.my_user_id.lock() = "me";
    st().session.session_active.store(true);
    ASSERT_TRUE(invoke("set_my_room_item", {{"slot", 0}, {"dataUrl", kGif}}).ok);
    // A line break inside, missing padding and a character outside the alphabet. With its padding
    // forgiven, AAAAAA would be exactly the four bytes of a 1 x 1 frame, so the decoder has to be
    // strict.
    for (const char* bad : {"AAAA\nAAAA", "AAAAAA", "AA*A"}) {
        auto r = invoke("put_room_item_frame", {{"name", "item:me:0"}, {"index", 0}, {"total", 1}, {"durMs", 100},
                                                {"rgbaB64", bad}, {"width", 1}, {"height", 1}});
        EXPECT_TRUE(r.text.starts_with("roomitem: デコードに失敗: ")) << r.text;
    }
    EXPECT_TRUE(st().room_items.room_item_assembly.lock()->empty());
    // With a total of 1 this frame completes the item, which then shows up in get_state with one
    // frame, at index 0.
    ASSERT_TRUE(invoke("put_room_item_frame", {{"name", "item:me:0"}, {"index", 0}, {"total", 1}, {"durMs", 100},
                                               {"rgbaB64", "AAAAAA=="}, {"width", 1}, {"height", 1}})
                    .ok);
    EXPECT_EQ(Json::parse(invoke("get_state").text)["room_items"],
              Json::parse(R"([{"name":"item:me:0","frames":1,"idx":0}])"));
}

}  // namespace
}  // namespace mirun::app::commands
