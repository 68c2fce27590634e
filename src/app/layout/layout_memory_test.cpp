/*
 * Checks the room memory from its file name and exact text through parsing and merging to whole
 * saves made by a Participant. The save tests point the data folder at a temporary place, name a
 * room in the session log and list in restore_seen whose entries may be written. Only then do they
 * call remember_room_layout and read the file back. The merge, parse and reorder tests work on
 * plain values and touch no file.
 */
#include "app/layout/layout_memory.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app/layout/layout_test_support.hpp"
#include "app/layout/snapshot.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app::layout {
namespace {

using nlohmann::json;
using layout::testing::Participant;

std::string file_text(const std::filesystem::path& p) { return base::read_file(p).value().value_or(""); }

TEST(LayoutMemory, FileNamesKeepOnlyAsciiLettersAndDigits) {
    app::testing::TempDataDir data;
    EXPECT_EQ(layout_memory_path("AB3 CD9")->filename(), "layout-AB3CD9.json");
    EXPECT_EQ(layout_memory_path("../../etc")->filename(), "layout-etc.json");
    // A code with nothing to keep still gets a path, not an empty optional.
    EXPECT_EQ(layout_memory_path("ー・")->filename(), "layout-.json");
    EXPECT_NE(layout_memory_path("abc"), layout_memory_path("ABC"));
}

TEST(LayoutMemory, TheFileIsCompactSortedVersionTwoWithWidenedFloats) {
    app::testing::TempDataDir data;
    Participant me("me000001");
    me.set_own_layer("camera");
    me.add_layer("camera", {0.15f, 0.25f, 0.5f, 0.5f});
    // Added last, so this layer is the front-most and its id comes first in the saved order.
    me.add_layer("peer:aa000002", {0.5f, 0.5f, 0.25f, 0.25f});
    me.st->diag.session_log.lock()->room = "ROOM22";
    me.st->layout.layout_host.lock()->restore_seen = {"me000001", "aa000002"};
    remember_room_layout(*me.st);
    const std::string text = file_text(*layout_memory_path("ROOM22"));
    ASSERT_FALSE(text.empty());
    EXPECT_TRUE(text.starts_with(R"({"order":["aa000002","me000001"],"people":{"aa000002":{"avatarOffsetX":0.0,)"));
    // 0.15f has no exact binary form, so widening it to double shows the float's own value; 0.25
    // is exact and prints short.
    EXPECT_NE(text.find(R"("nx":0.15000000596046448,"ny":0.25,)"), std::string::npos);
    EXPECT_NE(text.find(R"(,"room":{"mode":"host","namecard":{"bold":true,)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"(},"v":2})"));
    EXPECT_EQ(json::parse(text).dump(), text);  // compact with keys in byte order at every depth
    EXPECT_FALSE(json::parse(text)["people"]["me000001"].contains("ckMode"));
}

TEST(LayoutMemory, TheExactBytesOfASmallMemory) {
    LayoutMemory m;
    m.order = {"bb", "aa"};
    m.people = {{"aa", {{"nx", static_cast<double>(0.15f)}, {"ny", nullptr}, {"circleMode", true}}}};
    m.room = {{"mode", "self"}, {"namecard", {{"timing", "常に"}}}};
    EXPECT_EQ(layout_memory_text(m),
              R"({"order":["bb","aa"],"people":{"aa":{"circleMode":true,"nx":0.15000000596046448,"ny":null}},)"
              R"("room":{"mode":"self","namecard":{"timing":"常に"}},"v":2})");
}

// People are overlaid key by key, while the order is merged by position; the cases below cover a
// known person, an absent one, a new one and an entry that is not an object.
TEST(LayoutMemory, ASaveMergesIntoWhatTheFileRemembers) {
    LayoutMemory old;
    old.order = {"A", "B", "C"};
    old.people = {{"A", {{"nx", 0.1}, {"legacy", 7}}}, {"B", {{"nx", 0.2}}}, {"Z", 5}};
    old.room = {{"mode", "self"}, {"extra", true}};
    LayoutSnapshot snap;
    snap.order = {"C", "A"};
    snap.layers = {{"A", {{"nx", 0.5}}}, {"C", {{"nx", 0.3}}}, {"Z", {{"nx", 0.9}}}};
    snap.mode = "host";
    const auto m = merge_layout_memory(old, snap, json{{"timing", "always"}});
    // C and A are known and hold the first and third places, which they refill in the snapshot's
    // order; B is absent from the snapshot and stays in the middle.
    EXPECT_EQ(m.order, (std::vector<std::string>{"C", "B", "A"}));
    // The snapshot replaces nx, and legacy survives because the snapshot does not mention it.
    EXPECT_EQ(m.people["A"], (json{{"nx", 0.5}, {"legacy", 7}}));
    EXPECT_EQ(m.people["B"], (json{{"nx", 0.2}}));
    EXPECT_EQ(m.people["C"], (json{{"nx", 0.3}}));
    // The remembered entry is a bare number with no keys to overlay, so it stays as it was even
    // though the snapshot has a layer for Z.
    EXPECT_EQ(m.people["Z"], 5);
    EXPECT_EQ(m.room, (json{{"mode", "host"}, {"extra", true}, {"namecard", {{"timing", "always"}}}}));

    old.order = {"A", "B"};
    snap.order = {"C"};
    // An id the memory has not met goes behind the remembered ones.
    EXPECT_EQ(merge_layout_memory(old, snap, std::nullopt).order, (std::vector<std::string>{"A", "B", "C"}));
    old.order = {"A", "A", "A", "B"};
    snap.order = {};
    // Repeats in the remembered order collapse to the first mention, even when the snapshot names
    // nobody.
    EXPECT_EQ(merge_layout_memory(old, snap, std::nullopt).order, (std::vector<std::string>{"A", "B"}));
}

TEST(LayoutMemory, AFileTooLargeIsReplacedNotMerged) {
    app::testing::TempDataDir data;
    LayoutMemory big;
    // Each entry takes 52 bytes with its comma, so 100000 of them make about 5.2 million bytes,
    // above the 4194304 asserted below.
    for (int i = 0; i < 100000; ++i)
        big.people[std::to_string(100000000 + i)] = json{{"nx", 0.5}, {"ny", 0.5}, {"nw", 0.25}, {"nh", 0.25}};
    const std::string text = layout_memory_text(big);
    ASSERT_GT(text.size(), 4u << 20);
    ASSERT_TRUE(base::write_file_atomic(*layout_memory_path("ROOM33"), text));
    EXPECT_FALSE(load_layout_memory("ROOM33"));

    Participant me("me000001");
    me.set_own_layer("camera");
    me.add_layer("camera");
    me.st->diag.session_log.lock()->room = "ROOM33";
    me.st->layout.layout_host.lock()->restore_seen = {"me000001"};
    remember_room_layout(*me.st);
    const auto kept = load_layout_memory("ROOM33");
    ASSERT_TRUE(kept);
    // One person means that the save started from an empty memory; a merge would have kept the
    // 100000 others.
    EXPECT_EQ(kept->people.size(), 1u);
    EXPECT_TRUE(kept->people.contains("me000001"));
}

// The version must be the integer 2, so 2.0 and "2" are refused. An object with a snapshot member
// is read as the older form whatever its v says, and even when the snapshot is not an object.
TEST(LayoutMemory, ReadingAcceptsVersionTwoAndTheOlderForm) {
    struct Case {
        const char* text;
        bool memory;
    } cases[] = {
        {R"({"v":2})", true},        {R"({})", false},           {R"([])", false},
        {R"({"v":2.0})", false},     {R"({"v":"2"})", false},    {"not json", false},
        {R"({"snapshot":5})", true}, {R"({"v":3,"snapshot":{}})", true},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_layout_memory(c.text).has_value(), c.memory) << c.text;

    // The older layers become people, mode moves into room, and the 3 in the order is dropped
    // because it is not text.
    auto legacy = parse_layout_memory(R"({"snapshot":{"mode":"self","layers":{"aa":{"nx":0.1}},"order":["aa",3]}})");
    ASSERT_TRUE(legacy);
    EXPECT_EQ(legacy->room, (json{{"mode", "self"}}));
    EXPECT_EQ(legacy->order, std::vector<std::string>{"aa"});
    EXPECT_EQ(legacy->people["aa"]["nx"], 0.1);
    // A member of the wrong type reads as empty without costing the rest of the file.
    auto v2 = parse_layout_memory(R"({"v":2,"room":[],"order":"x","people":{"bb":{}}})");
    ASSERT_TRUE(v2);
    EXPECT_TRUE(v2->room.empty());
    EXPECT_TRUE(v2->order.empty());
    EXPECT_TRUE(v2->people.contains("bb"));
}

TEST(LayoutMemory, AnOlderFileIsUpgradedAndKeepsItsPeopleAndMode) {
    app::testing::TempDataDir data;
    // The file is planted by hand before any save, so the folder has to be made here.
    std::filesystem::create_directories(data.dir());
    std::ofstream(data.dir() / "layout-OLD111.json")
        << R"({"snapshot":{"mode":"self","layers":{"gone0001":{"nx":0.1,"ny":0.2,"nw":0.3,"nh":0.4}},"order":["gone0001"]}})";
    Participant me("me000001");
    me.st->diag.session_log.lock()->room = "OLD111";
    me.set_mode("self");
    remember_room_layout(*me.st);
    const json saved = json::parse(file_text(data.dir() / "layout-OLD111.json"));
    EXPECT_EQ(saved["v"], 2);
    EXPECT_EQ(saved["room"]["mode"], "self");
    EXPECT_EQ(saved["people"]["gone0001"]["nw"], 0.3);
    // Braces around a single string build a one-element array in this library, not a string.
    EXPECT_EQ(saved["order"], json{"gone0001"});
}

// The first participant has a room but an empty id, the second an id but no room. Neither save may
// even create the data folder, which is why the folder itself is checked.
TEST(LayoutMemory, NothingIsWrittenWithoutARoomAnIdOrAFolder) {
    app::testing::TempDataDir data;
    Participant nobody("");
    nobody.st->diag.session_log.lock()->room = "ROOM33";
    remember_room_layout(*nobody.st);
    Participant outside("me000001");
    remember_room_layout(*outside.st);
    EXPECT_FALSE(std::filesystem::exists(data.dir()));
}

TEST(LayoutMemory, OnlyPeopleAlreadyOfferedTheirPlaceAreWritten) {
    app::testing::TempDataDir data;
    Participant me("me000001");
    me.add_layer("peer:aa000002");
    me.add_layer("peer:bb000003");
    me.st->diag.session_log.lock()->room = "ROOM44";
    me.st->layout.layout_host.lock()->restore_seen = {"aa000002"};
    base::log::Capture capture;
    remember_room_layout(*me.st);
    const json saved = json::parse(file_text(*layout_memory_path("ROOM44")));
    EXPECT_TRUE(saved["people"].contains("aa000002"));
    EXPECT_FALSE(saved["people"].contains("bb000003"));
    // bb000003 was not in restore_seen, so it gets no entry, yet it keeps its front place in the
    // order.
    EXPECT_EQ(saved["order"], (json{"bb000003", "aa000002"}));
    EXPECT_TRUE(capture.contains("ルームのレイアウト記憶を更新"));
    EXPECT_TRUE(capture.contains(" n=1"));
}

// Four threads make 20 saves each into one file, and each participant knows a different peer. All
// four peers survive only if reading, merging and writing happen as one step; otherwise a save
// could write back a memory read before another's entry arrived.
TEST(LayoutMemory, SavesFromSeveralThreadsNeverTearTheFile) {
    app::testing::TempDataDir data;
    std::vector<std::unique_ptr<Participant>> people;
    for (int i = 0; i < 4; ++i) {
        auto p = std::make_unique<Participant>(fmt::format("me00000{}", i));
        p->add_layer(fmt::format("peer:pp00000{}", i));
        p->st->diag.session_log.lock()->room = "ROOM55";
        p->st->layout.layout_host.lock()->restore_seen = {fmt::format("pp00000{}", i)};
        people.push_back(std::move(p));
    }
    std::vector<std::thread> threads;
    for (auto& p : people)
        threads.emplace_back([&p] {
            for (int k = 0; k < 20; ++k) remember_room_layout(*p->st);
        });
    for (auto& t : threads) t.join();
    const auto m = load_layout_memory("ROOM55");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->people.size(), 4u);  // no save lost another's merge
}

TEST(LayoutMemory, ReorderKnownIdsKeepsUnknownIdsInPlace) {
    // A, B and C hold places 0, 2 and 3 and refill them as C, A, B, while X stays at place 1.
    EXPECT_EQ(reorder_known_ids({"A", "X", "B", "C"}, {"C", "A", "B"}), (std::vector<std::string>{"C", "X", "A", "B"}));
    EXPECT_EQ(reorder_known_ids({"X", "Y"}, {"C"}), (std::vector<std::string>{"X", "Y"}));
    // The second A in the remembered order is ignored, so the result has as many ids as the
    // current list.
    EXPECT_EQ(reorder_known_ids({"B", "A"}, {"A", "B", "A"}), (std::vector<std::string>{"A", "B"}));
}

}  // namespace
}  // namespace mirun::app::layout
