/*
 * Drives the item functions against a real SharedState, with the tests playing both the remote
 * sender and the page. Messages go in through on_roomitem_message or accept_room_item, and decoded
 * frames go in through the fixture's put. The results are read straight from the cells, the layers
 * and the layout. Most frame tests first accept a URL, because frames for a name without one are
 * dropped.
 */
#include "app/room_items/room_items.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/state/state.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::room_items {
namespace {

// The eight Base64 characters are two whole groups of four, which is enough for the URL check;
// pixels come from put, so nothing decodes this text.
const std::string kGif = "data:image/gif;base64,R0lGODlh";
const std::string kName = "item:A:0";

class RoomItems : public ::testing::Test {
protected:
    RoomItems() : st_(SharedState::create()) {
        // Unset both before and after each test, so neither the surrounding environment nor an
        // earlier test can switch the items off.
        base::env::unset_value("MIRUN_ROOMITEMS");
        *st_->session.my_user_id.lock() = "me";
    }
    ~RoomItems() override { base::env::unset_value("MIRUN_ROOMITEMS"); }
    SharedState& st() { return *st_; }
    // Acts as the page handing back one frame. The buffer fits w x h unless bytes gives another
    // length, fill marks a frame so the shown one can be told apart, and added_ records each layer
    // reported as created.
    std::expected<bool, std::string> put(const std::string& name, uint32_t index, uint32_t total, uint32_t dur = 100,
                                         uint32_t w = 2, uint32_t h = 2, std::optional<size_t> bytes = std::nullopt,
                                         uint8_t fill = 0) {
        std::vector<uint8_t> px(bytes.value_or(size_t{w} * h * 4), fill);
        return put_room_item_frame_impl(st(), name, index, total, dur, std::move(px), w, h,
                                        [this](const std::string& n) { added_.push_back(n); });
    }
    bool known(const std::string& name) { return st().room_items.room_item_urls.lock()->contains(name); }
    std::shared_ptr<SharedState> st_;
    std::vector<std::string> added_;
};

TEST_F(RoomItems, NamesAndDataUrls) {
    EXPECT_EQ(room_item_name("abc", 2), "item:abc:2");
    EXPECT_EQ(parse_item_name("item:abc:+02"), (std::pair<std::string, uint32_t>{"abc", 2}));
    // Covers an empty owner, a second colon, slot 3 where 0 to 2 exist, an empty and a negative
    // slot, a foreign prefix and a name without a slot part.
    for (const char* bad : {"item::0", "item:a:b:0", "item:a:3", "item:a:", "item:a:-1", "peer:a:0", "item:a"})
        EXPECT_FALSE(parse_item_name(bad)) << bad;
    // Strict Base64 after a 22-byte prefix comes in steps of four: 699,998 is the longest that fits.
    const std::string longest = "data:image/png;base64," + std::string(699976, 'A');
    EXPECT_TRUE(validate_item_data_url(longest));
    // Four more characters make 700,002 bytes, past the limit of 700,000.
    EXPECT_FALSE(validate_item_data_url(longest + "AAAA"));
    // In turn: JPEG, an upper-case prefix, no Base64 marker, SVG, and a line break inside the
    // Base64 text.
    for (const std::string& bad : {std::string("data:image/jpeg;base64,/9j/4AAQ"), std::string("DATA:IMAGE/PNG;base64,AAAA"),
                                   std::string("data:image/png;charset=utf-8,AAAA"), std::string("data:image/svg+xml;base64,PHN2Zz4="),
                                   std::string("data:image/webp;base64,AA\nAA")})
        EXPECT_FALSE(validate_item_data_url(bad)) << bad;
}

TEST_F(RoomItems, ReceivedMessagesAreCheckedAndQueuedOnce) {
    using nlohmann::ordered_json;
    // Starts from a valid message and overwrites single fields, so each case below is refused for
    // the one field it changes.
    auto msg = [](ordered_json extra) {
        ordered_json m{{"type", "roomitem"}, {"from", "A"}, {"slot", 0}, {"img", kGif}};
        m.update(extra);
        return m;
    };
    // This is the user id the fixture sets, so the message counts as the user's own.
    on_roomitem_message(st(), msg({{"from", "me"}}));
    on_roomitem_message(st(), msg({{"from", "a:b"}}));
    on_roomitem_message(st(), msg({{"from", ""}}));
    for (ordered_json slot : {ordered_json(3), ordered_json(-1), ordered_json("0"), ordered_json(1.5)})
        on_roomitem_message(st(), msg({{"slot", slot}}));
    on_roomitem_message(st(), msg({{"img", "data:image/svg+xml;base64,PHN2Zz4="}}));
    // One check covers all the refused messages above, since any of them getting through would
    // have left a URL.
    EXPECT_TRUE(st().room_items.room_item_urls.lock()->empty());

    // The picture itself is accepted and queued here, which makes the next message a repeat of it.
    on_roomitem_message(st(), msg({{"x", 0.1}, {"y", 0.2}, {"w", 0.3}}));  // three of four: no placement
    EXPECT_FALSE(st().layout.layout_host.lock()->rects.contains(kName));
    // The URL is already known, yet the rectangle is still stored because placement is handled
    // before the comparison.
    on_roomitem_message(st(), msg({{"x", 0.1}, {"y", 0.2}, {"w", 0.3}, {"h", 0.4}}));
    EXPECT_EQ(st().room_items.pending_room_items.lock()->size(), 1u);  // the same picture is not queued again
    EXPECT_FLOAT_EQ(st().layout.layout_host.lock()->rects.at(kName).h, 0.4f);
    // A false clear removes nothing, and the new URL takes the place of the waiting one, so the
    // queue stays at one entry.
    on_roomitem_message(st(), msg({{"clear", false}, {"img", "data:image/png;base64,AAAA"}}));
    EXPECT_EQ(st().room_items.pending_room_items.lock()->size(), 1u);
    EXPECT_EQ(st().room_items.pending_room_items.lock()->front().second, "data:image/png;base64,AAAA");
    // The message still carries a valid picture; the clear is looked at first and wins.
    on_roomitem_message(st(), msg({{"clear", true}}));
    EXPECT_FALSE(known(kName));
    EXPECT_TRUE(st().room_items.pending_room_items.lock()->empty());

    base::env::set_value("MIRUN_ROOMITEMS", "0");
    on_roomitem_message(st(), msg(ordered_json::object()));
    EXPECT_FALSE(known(kName));
}

TEST_F(RoomItems, PutErrorsStoreNothing) {
    // The URL has to be known, or the last case would be dropped with false before reaching the
    // missing-first-frame error.
    ASSERT_TRUE(accept_room_item(st(), kName, kGif, std::nullopt));
    // The cases follow the order of the checks. 262,143 bytes is one short of 256 x 256 x 4, which
    // also shows that a side of 256 passes the size check.
    struct Case {
        uint32_t index, total, w, h;
        std::optional<size_t> bytes;
        std::string error;
    } cases[] = {
        {0, 1, 0, 2, std::nullopt, "roomitem: サイズが不正です（0x2）"},
        {0, 1, 257, 2, std::nullopt, "roomitem: サイズが不正です（257x2）"},
        {0, 1, 256, 256, 262143, "roomitem: サイズが width×height×4 と一致しません"},
        {0, 0, 2, 2, std::nullopt, "roomitem: コマ番号が不正です（0/0）"},
        {0, 65, 2, 2, std::nullopt, "roomitem: コマ番号が不正です（0/65）"},
        {2, 2, 2, 2, std::nullopt, "roomitem: コマ番号が不正です（2/2）"},
        {1, 2, 2, 2, std::nullopt, "roomitem: 1 コマ目が届いていません（1/2）"},
    };
    for (const auto& c : cases) {
        auto r = put(kName, c.index, c.total, 100, c.w, c.h, c.bytes);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }
    // No refused frame may leave a started assembly behind.
    EXPECT_TRUE(st().room_items.room_item_assembly.lock()->empty());
    // Out of order drops the assembly, so the next frame has no first frame to follow.
    ASSERT_EQ(put(kName, 0, 3), false);
    EXPECT_EQ(put(kName, 2, 3).error(), "roomitem: コマの順番が乱れました（2/3）");
    EXPECT_EQ(put(kName, 1, 3).error(), "roomitem: 1 コマ目が届いていません（1/3）");
    // Unknown and cleared names are dropped quietly.
    EXPECT_EQ(put("image:1", 0, 1), false);
    // A well-formed name, but no URL was ever accepted for it.
    EXPECT_EQ(put("item:B:0", 0, 1), false);
    remove_room_item(st(), kName);
    // This single frame would complete the item, so only the missing URL stops it.
    EXPECT_EQ(put(kName, 0, 1), false);
    EXPECT_TRUE(st().room_items.room_items.lock()->empty());
    EXPECT_TRUE(st().layers.lock()->empty());
}

TEST_F(RoomItems, CompleteItemIsPlacedCentredAndAnimatesByElapsedTime) {
    ASSERT_TRUE(accept_room_item(st(), kName, kGif, std::nullopt));
    ASSERT_EQ(put(kName, 0, 2, 100, 128, 64, std::nullopt, 1), false);
    // The duration of 0 is stored as 100 ms, so both frames last equally long.
    ASSERT_EQ(put(kName, 1, 2, 0, 128, 64, std::nullopt, 2), true);
    EXPECT_EQ(added_, std::vector<std::string>{kName});
    const auto layers = st().layers.snapshot();
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].kind, LayerKind::item);
    EXPECT_TRUE(layers[0].alpha && layers[0].nat_sized);
    // 128 x 64 on the 1280 x 720 canvas.
    EXPECT_FLOAT_EQ(layers[0].rect.w, 0.1f);
    // 64 / 720 is 0.0889, and half of what remains gives the y of 0.4556 below.
    EXPECT_NEAR(layers[0].rect.h, 0.0889f, 1e-4);
    EXPECT_FLOAT_EQ(layers[0].rect.x, 0.45f);
    EXPECT_NEAR(layers[0].rect.y, 0.4556f, 1e-4);
    // Reads the fill byte of the shown frame: 1 for the first frame, 2 for the second.
    auto shown = [&] { return st().room_items.room_item_frames.lock()->at(kName)->data[0]; };
    EXPECT_EQ(shown(), 1);
    // Six ticks of 16 ms make 96, just short of 100; the seventh makes 112, which turns the frame
    // and leaves 12.
    for (int tick = 1; tick <= 6; ++tick) advance_room_item_frames(st(), 16);
    EXPECT_EQ(shown(), 1);
    advance_room_item_frames(st(), 16);
    EXPECT_EQ(shown(), 2);
    EXPECT_EQ(st().room_items.room_item_frames.lock()->at(kName).get(), st().room_items.room_items.lock()->at(kName).frames[1].get())
        << "advancing hands the stored frame over, it does not copy it";
    EXPECT_EQ(st().room_items.room_items.lock()->at(kName).elapsed_ms, 12u);
    // 12 + 1000 is 1012; two steps take 200 and come back to the same frame, and the remaining 812
    // is dropped.
    advance_room_item_frames(st(), 1000);  // five whole cycles: the frame stays, the remainder goes
    EXPECT_EQ(st().room_items.room_items.lock()->at(kName).idx, 1u);
    EXPECT_EQ(st().room_items.room_items.lock()->at(kName).elapsed_ms, 0u);
    const auto listed = list_room_items(st());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].frames, 2u);
    EXPECT_EQ(tick_elapsed_ms(-3), 0u);
    EXPECT_EQ(tick_elapsed_ms(16.9), 16u);
    EXPECT_EQ(tick_elapsed_ms(1e12), 4294967295u);

    // A new picture for the same item keeps the layer where it is and starts again at frame 0.
    (*st().layers.lock())[0].rect = NormRect{0.1f, 0.1f, 0.2f, 0.2f};
    ASSERT_TRUE(accept_room_item(st(), kName, "data:image/png;base64,AAAA", std::nullopt));
    // A single frame completes the item at once, and its 5 ms are held to 10.
    ASSERT_EQ(put(kName, 0, 1, 5), true);
    EXPECT_FLOAT_EQ(st().layers.lock()->at(0).rect.x, 0.1f);
    EXPECT_EQ(st().room_items.room_items.lock()->at(kName).durations_ms, std::vector<uint32_t>{10});
    // The layer already existed, so the callback was not called a second time.
    EXPECT_EQ(added_.size(), 1u);
}

TEST_F(RoomItems, SweepsRemoveAnOwnersItemsWithTheirLayoutEntries) {
    // item:AB:0 is there to show that the owner is matched whole and not by its first letters.
    for (const char* name : {"item:A:0", "item:A:2", "item:AB:0"}) {
        ASSERT_TRUE(accept_room_item(st(), name, kGif, NormRect{0.1f, 0.1f, 0.1f, 0.1f}));
        ASSERT_EQ(put(name, 0, 1), true);
        // Taken after the calls above, which lock the layout themselves, and released at the end
        // of each round.
        auto host = st().layout.layout_host.lock();
        // Accepting an item writes only its rectangle, so the other two entries are made by hand
        // for the sweep to remove.
        host->locks[name] = true;
        host->props[name];
    }
    clear_owner_room_items(st(), "A");
    EXPECT_FALSE(known("item:A:0"));
    EXPECT_FALSE(known("item:A:2"));
    EXPECT_TRUE(known("item:AB:0"));
    {
        // The block ends the lock before clear_all_room_items needs it.
        auto host = st().layout.layout_host.lock();
        EXPECT_FALSE(host->rects.contains("item:A:0") || host->locks.contains("item:A:0") || host->props.contains("item:A:0"));
    }
    // The layer left is the one of item:AB:0.
    EXPECT_EQ(st().layers.lock()->size(), 1u);
    clear_all_room_items(st());
    EXPECT_TRUE(st().room_items.room_item_urls.lock()->empty());
    EXPECT_TRUE(st().layers.lock()->empty());
    EXPECT_TRUE(st().room_items.room_item_frames.lock()->empty());
}

}  // namespace
}  // namespace mirun::app::room_items
