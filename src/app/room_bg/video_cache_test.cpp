/*
 * Exercises the cache on a real file system. Import tests feed it clips made by the ffmpeg
 * program, which must be installed, and look at both the stored file and the leftovers. Eviction
 * tests use sparse files with set sizes and times, so the 200 MiB bound can be reached without
 * writing that much data.
 */
#include "app/room_bg/video_cache.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/room_bg/test_videos.hpp"
#include "app/room_bg/video_meta.hpp"
#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"

namespace mirun::app::room_bg {
namespace {

namespace fs = std::filesystem;
using testing::make_video;
using testing::read_bytes;

// Called after accepted and refused imports, to show that neither leaves a temporary file behind.
std::vector<fs::path> temp_files(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with("tmp-")) out.push_back(e.path());
    return out;
}

TEST(VideoCache, ImportStoresTheRemuxUnderItsOwnHashOnce) {
    app::testing::TempDataDir data;
    const fs::path src = data.root() / "in.mp4";
    ASSERT_TRUE(make_video(src, "64x36", 1, 10));
    const auto bytes = read_bytes(src);
    auto m = import_room_bg_video(bytes);
    ASSERT_TRUE(m) << m.error();
    auto path = video_cache_path(m->hash);
    ASSERT_TRUE(path);
    // Hashes the file as stored, since the name comes from the encoder's output and not from the
    // source clip.
    EXPECT_EQ(video_hash_hex(read_bytes(*path)), m->hash);
    EXPECT_EQ(m->size, fs::file_size(*path));
    EXPECT_EQ(m->w, 64u);
    EXPECT_EQ(m->h, 36u);
    // The tolerance is one and a half frames at 10 fps, so container rounding doesn't fail the
    // test.
    EXPECT_NEAR(m->dur_ms, 1000, 150);
    EXPECT_TRUE(temp_files(path->parent_path()).empty());
    const auto mtime = fs::last_write_time(*path);

    // A second import of the same bytes must yield the same output, and so the same hash. The
    // unchanged modified time shows that the stored file was not replaced.
    auto again = import_room_bg_video(bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->hash, m->hash);
    EXPECT_EQ(again->size, m->size);
    EXPECT_EQ(fs::last_write_time(*path), mtime);
    EXPECT_EQ(count_cached_videos(), 1u);
    EXPECT_TRUE(temp_files(path->parent_path()).empty());
}

TEST(VideoCache, ImportRefusals) {
    app::testing::TempDataDir data;
    const fs::path dir = data.root();
    struct Case {
        const char* name;
        std::string size;
        double seconds;
        std::string args;
        const char* code;
    };
    // The 1921-wide clip uses yuv444p because libx264 can't encode an odd width as yuv420p. It
    // breaks two rules, so expecting "too-big" also fixes that size is reported ahead of pixel
    // format. In the 31 s case "-r 1" keeps the clip to about 31 frames, and the last case maps
    // just the audio input.
    const Case cases[] = {
        {"not h264", "64x36", 1, "-c:v mpeg4", "not-h264"},
        {"1921 wide", "1921x8", 1, "-c:v libx264 -pix_fmt yuv444p", "too-big"},
        {"4:4:4", "64x36", 1, "-c:v libx264 -pix_fmt yuv444p", "bad-pixfmt"},
        {"31 s", "16x16", 31, "-r 1 -c:v libx264 -pix_fmt yuv420p", "too-long"},
        {"no video", "64x36", 1, "-f lavfi -i sine=duration=1 -map 1:a -c:a aac", "no-video"},
    };
    for (const auto& c : cases) {
        const fs::path f = dir / (std::string(c.name) + ".mp4");
        ASSERT_TRUE(make_video(f, c.size, c.seconds, 10, c.args)) << c.name;
        auto r = import_room_bg_video(read_bytes(f));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.code) << c.name;
    }
    const std::string text = "plain text, not a video";
    EXPECT_EQ(import_room_bg_video(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())).error(),
              "open-failed");
    EXPECT_EQ(count_cached_videos(), 0u);
    EXPECT_TRUE(temp_files(*video_cache_dir()).empty());

    const std::vector<uint8_t> big(kImportMaxBytes + 1, 0);
    // The folder is removed first, because the earlier imports created it. Its absence afterwards
    // proves that the size check comes before any folder is made.
    fs::remove_all(*video_cache_dir());
    EXPECT_EQ(import_room_bg_video(big).error(), "too-large");
    EXPECT_FALSE(fs::exists(data.dir() / "bgvideo")) << "nothing is written for an oversized input";
}

// Folders can't be created under /proc, so no cache folder can come about. Ten bytes pass the size
// check, which makes the folder the step that fails.
TEST(VideoCache, WithoutADataFolderImportFailsWithIo) {
    base::env::unset_value("LOCALAPPDATA");
    base::env::set_value("XDG_DATA_HOME", "/proc/mirun-none");
    base::env::set_value("HOME", "/proc/mirun-none");
    const std::vector<uint8_t> one(10, 1);
    EXPECT_EQ(import_room_bg_video(one).error(), "io");
    EXPECT_EQ(count_cached_videos(), 0u);
    base::env::unset_value("XDG_DATA_HOME");
}

TEST(VideoCache, HashesThatAreNotLowerCaseHexBuildNoPath) {
    app::testing::TempDataDir data;
    const std::string ok(64, 'a');
    EXPECT_TRUE(video_cache_path(ok));
    // The two path-like strings are exactly 64 long (3 + 61 and 60 + 4), so the length check lets
    // them through and the character check has to refuse them.
    for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'A'),
                            "../" + std::string(61, 'a'), std::string(60, 'a') + "/../", std::string()})
        EXPECT_FALSE(video_cache_path(bad)) << bad;
}

// Member order matters: the temporary data folder must exist before `dir` is initialised, or
// video_cache_dir would resolve to the real one.
struct EvictFixture : ::testing::Test {
    app::testing::TempDataDir data;
    std::shared_ptr<SharedState> st = std::make_shared<SharedState>();
    fs::path dir = *video_cache_dir();
    int next = 0;

    // Sparse files of the given size with strictly increasing modified times.
    std::string add(uint64_t size, std::string name = {}) {
        // The counter drives both name and age: the third file is named with 63 zeros and a 3, and
        // is dated 30 seconds after the common start 100 hours ago.
        ++next;
        if (name.empty()) name = fmt::format("{:064x}", next) + ".mp4";
        const fs::path p = dir / name;
        { std::ofstream(p, std::ios::binary); }
        fs::resize_file(p, size);
        // Set after the resize, because changing the size updates the modified time.
        fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(100) + std::chrono::seconds(next * 10));
        return p.stem().string();
    }
    bool has(const std::string& hash) { return fs::exists(dir / (hash + ".mp4")); }
};

TEST_F(EvictFixture, TheBoundHoldsAndTheOldestUnprotectedGoFirst) {
    const auto a = add(kVideoCacheMaxBytes / 2);
    const auto b = add(kVideoCacheMaxBytes / 2);
    evict_video_cache(*st, "");
    EXPECT_TRUE(has(a) && has(b)) << "exactly the bound is left alone";

    // One byte over the bound: removing the oldest file leaves 104,857,601 bytes, so the loop
    // stops there and the second file survives.
    const auto c = add(1);
    evict_video_cache(*st, "");
    EXPECT_FALSE(has(a));
    EXPECT_TRUE(has(b) && has(c));
}

TEST_F(EvictFixture, ProtectedKindsStayAndOtherNamesAreIgnored) {
    const auto kept = add(100);
    const auto offered = add(100);
    const auto playing = add(100);
    const auto remembered = add(100);
    const auto plain = add(100);
    const std::string upper = std::string(64, 'A') + ".mp4";
    // This file and the next two would each fill the bound if counted. They differ from a valid
    // entry by an upper-case hash, an upper-case extension and a temporary name.
    add(kVideoCacheMaxBytes, upper);
    add(kVideoCacheMaxBytes, std::string(64, 'b') + ".MP4");
    add(kVideoCacheMaxBytes, "tmp-1-2-rx.mp4");
    // The six valid entries now total the bound plus 500. Removing `plain`, the oldest unprotected
    // one, still leaves 400 too many, so `big` goes too although it is the newest.
    const auto big = add(kVideoCacheMaxBytes);
    *st->room_bg.my_room_bg_video.lock() = RoomBgVideoMeta{offered, 100, 1, 1, 1};
    st->room_bg.roombg_video.lock()->playing_hash = playing;
    RememberedRoomBg r;
    r.video = RoomBgVideoMeta{remembered, 100, 1, 1, 1};
    *st->room_bg.remembered_room_bg.lock() = r;
    EXPECT_EQ(count_cached_videos(), 6u);

    evict_video_cache(*st, kept);
    for (const auto& h : {kept, offered, playing, remembered}) EXPECT_TRUE(has(h)) << h;
    EXPECT_FALSE(has(plain));
    EXPECT_FALSE(has(big));
    EXPECT_TRUE(fs::exists(dir / upper));
    EXPECT_TRUE(fs::exists(dir / "tmp-1-2-rx.mp4"));
    EXPECT_EQ(count_cached_videos(), 4u);

    // Eviction passed over the temporary file; the sweep removes it by its prefix and leaves the
    // upper-case name alone.
    sweep_temp_videos();
    EXPECT_FALSE(fs::exists(dir / "tmp-1-2-rx.mp4"));
    EXPECT_TRUE(fs::exists(dir / upper));
}

}  // namespace
}  // namespace mirun::app::room_bg
