/*
 * Runs the player function against real files in a temporary data directory and reads the results
 * from the shared state. Each test stores a file in the cache, raises the player epoch and sets
 * playing_hash before the player starts, since the player gets only the epoch and the hash.
 */
#include "app/room_bg/video_play.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "app/room_bg/test_videos.hpp"
#include "app/room_bg/video_cache.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"

namespace mirun::app::room_bg {
namespace {

namespace fs = std::filesystem;

// Polls until cond holds. The condition is tested before the deadline, so one that comes true
// during the last sleep still counts.
bool wait_for(const std::function<bool()>& cond, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST(VideoPlayback, ThePlayerLoopsTheFileIntoTheSlotUntilStopped) {
    app::testing::TempDataDir data;
    auto st = std::make_shared<SharedState>();
    const fs::path src = data.root() / "v.mp4";
    ASSERT_TRUE(testing::make_video(src, "48x32", 0.5, 20));
    auto meta = import_room_bg_video(testing::read_bytes(src));
    ASSERT_TRUE(meta) << meta.error();
    // Ten hours back, so that even a coarse file clock shows the refresh.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(10);
    fs::last_write_time(*video_cache_path(meta->hash), old_time);

    // fetch_add returns the old value, so the + 1 gives the epoch now stored: from 4 it stores 5
    // and yields 5.
    const uint64_t epoch = st->room_bg.roombg_player_epoch.fetch_add(1) + 1;
    st->room_bg.roombg_video.lock()->playing_hash = meta->hash;
    st->room_bg.roombg_video.lock()->last_error = "timeout";
    std::thread player([&] { room_bg_video_player(st, epoch, meta->hash); });
    ASSERT_TRUE(wait_for([&] { return st->room_bg.roombg_video.lock()->loops >= 2; }));
    {
        // The guard ends with this block, so the running player can go on updating the record.
        auto s = st->room_bg.roombg_video.lock();
        EXPECT_EQ(s->decoder, "sw");
        EXPECT_GE(s->frames, 20u);
        EXPECT_EQ(s->order_violations, 0u);
        EXPECT_EQ(s->last_error, "") << "the first frame clears the last error";
        EXPECT_GT(s->max_gap_ms, 20u);
        EXPECT_LT(s->max_gap_ms, 1000u);
    }
    auto frame = st->room_bg.roombg_video_frame.snapshot();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 48u);
    // Four bytes a pixel: 48 * 32 * 4 = 6144.
    EXPECT_EQ(frame->pixels->size(), 48u * 32 * 4);
    EXPECT_GT(fs::last_write_time(*video_cache_path(meta->hash)), old_time) << "playing refreshes the recency key";

    report_play_failure(*st, epoch - 1, meta->hash, "decode-failed");
    EXPECT_EQ(st->room_bg.roombg_video.lock()->playing_hash, meta->hash) << "a replaced player reports nothing";

    // Stop comes before join because the player loops until told to; checking the slot after the
    // join rules out a late frame.
    stop_room_bg_video(*st);
    player.join();
    EXPECT_FALSE(st->room_bg.roombg_video_frame.snapshot());
    EXPECT_EQ(st->room_bg.roombg_video.lock()->playing_hash, "");
}

TEST(VideoPlayback, AFileThatCannotPlayIsReportedAndNotRestarted) {
    app::testing::TempDataDir data;
    auto st = std::make_shared<SharedState>();
    const std::string text = "not a video at all";
    const std::vector<uint8_t> junk(text.begin(), text.end());
    const std::string hash = video_hash_hex(junk);
    // The junk lies under its own true hash, so the player finds a file and fails on opening it.
    ASSERT_TRUE(write_temp_file(*video_cache_path(hash), junk));
    const uint64_t epoch = st->room_bg.roombg_player_epoch.fetch_add(1) + 1;
    st->room_bg.roombg_video.lock()->playing_hash = hash;
    // Runs on the test's own thread, as a player that cannot open its file returns by itself.
    room_bg_video_player(st, epoch, hash);
    auto s = st->room_bg.roombg_video.snapshot();
    EXPECT_EQ(s.last_error, "open-failed");
    EXPECT_EQ(s.playing_hash, "");
    EXPECT_FALSE(st->room_bg.roombg_video_frame.snapshot());
}

}  // namespace
}  // namespace mirun::app::room_bg
