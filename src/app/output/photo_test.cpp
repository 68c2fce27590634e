/*
 * Checks the photo path from pixel conversion to the finished file. The fixture sends photos to a
 * "shots" folder under a temporary data folder, and each test gets its own SharedState. Timing is
 * tested by moving `armed_at` back instead of sleeping, and some tests set `saving` by hand to
 * enter at the point where photo_due has fired. Saves that go through the thread are awaited with
 * wait_for_photo_saves before the status and files are examined.
 */
#include "app/output/photo.hpp"

#include <spng.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/state/state.hpp"
#include "app/testing/temp_data_dir.hpp"
#include "base/env_test_support.hpp"
#include "base/files.hpp"
#include "base/log.hpp"

namespace mirun::app {
namespace {

using namespace std::chrono_literals;

base::VideoFrame frame_of(std::vector<uint8_t> px, uint32_t w, uint32_t h, uint32_t format = base::kFormatBgra) {
    return base::VideoFrame{std::move(px), w, h, format};
}

// Empty when the file cannot be read or decoded; `w` and `h` are set only once the header has been
// parsed.
std::vector<uint8_t> decode_png(const std::filesystem::path& p, uint32_t& w, uint32_t& h) {
    auto bytes = base::read_file(p);
    if (!bytes || !*bytes) return {};
    std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
    // libspng reads this buffer in place, so `bytes` has to outlive the decoding.
    spng_set_png_buffer(ctx.get(), (*bytes)->data(), (*bytes)->size());
    spng_ihdr ihdr{};
    if (spng_get_ihdr(ctx.get(), &ihdr)) return {};
    w = ihdr.width, h = ihdr.height;
    std::vector<uint8_t> out(size_t{w} * h * 4);
    if (spng_decode_image(ctx.get(), out.data(), out.size(), SPNG_FMT_RGBA8, 0)) return {};
    return out;
}

class Photos : public ::testing::Test {
protected:
    // The folder is not created here; the first successful write makes it.
    void SetUp() override { base::env::set_value("MIRUN_PHOTO_DIR", (data_.root() / "shots").string()); }
    void TearDown() override {
        base::env::unset_value("MIRUN_PHOTO_DIR");
        base::env::unset_value("MIRUN_PHOTO");
    }
    // Sorted, because a directory is listed in no fixed order.
    std::vector<std::filesystem::path> files() {
        std::vector<std::filesystem::path> out;
        // With an error code a missing folder gives an empty list instead of an exception, which
        // tests that expect no file rely on.
        std::error_code ec;
        for (auto& e : std::filesystem::directory_iterator(data_.root() / "shots", ec)) out.push_back(e.path());
        std::sort(out.begin(), out.end());
        return out;
    }
    testing::TempDataDir data_;
    std::shared_ptr<SharedState> st = SharedState::create();
};

TEST(PhotoPixels, PremultipliedColourIsDividedBackByAlpha) {
    struct Case {
        std::array<uint8_t, 4> in;  // as stored, B G R A or R G B A
        uint32_t format;
        bool premultiplied;
        std::array<uint8_t, 4> rgba;
    };
    // The first two cases are the same red in both byte orders. The opaque one shows that only the
    // order changes, and the last two that straight colour passes through untouched, even under
    // alpha 0.
    for (const Case& c : {Case{{0, 0, 64, 128}, base::kFormatBgra, true, {128, 0, 0, 128}},
                          Case{{64, 0, 0, 128}, base::kFormatRgba, true, {128, 0, 0, 128}},
                          Case{{9, 9, 9, 0}, base::kFormatBgra, true, {0, 0, 0, 0}},
                          Case{{200, 200, 200, 100}, base::kFormatBgra, true, {255, 255, 255, 100}},
                          Case{{1, 2, 3, 255}, base::kFormatBgra, true, {3, 2, 1, 255}},
                          Case{{0, 0, 64, 128}, base::kFormatBgra, false, {64, 0, 0, 128}},
                          Case{{9, 9, 9, 0}, base::kFormatBgra, false, {9, 9, 9, 0}}}) {
        auto out = photo_pixels_rgba(frame_of({c.in.begin(), c.in.end()}, 1, 1, c.format), c.premultiplied);
        EXPECT_EQ(out, std::vector<uint8_t>(c.rgba.begin(), c.rgba.end()));
    }
}

// Walks one state through arming, cancelling, firing and failing. Each refusal is set up so that a
// single rule can cause it, and the log line tells which one where two could apply.
TEST_F(Photos, ArmingFiringRefusingAndCancelling) {
    base::log::Capture logs;
    ASSERT_TRUE(arm_photo(*st, 25, "local"));  // at most 10 s
    PhotoStatus s = photo_status(*st);
    EXPECT_TRUE(s.counting);
    EXPECT_EQ(s.total_ms, 10000u);
    // Leaves a second of slack for a slow machine.
    EXPECT_GT(s.remaining_ms, 9000u);
    EXPECT_FALSE(photo_due(*st));
    // The flood gap holds here as well, but a running countdown is reported first, as busy.
    EXPECT_FALSE(arm_photo(*st, 0, "local"));
    EXPECT_TRUE(logs.contains("photo: ignored reason=busy"));
    cancel_photo(*st);
    s = photo_status(*st);
    EXPECT_FALSE(s.counting);
    EXPECT_EQ(s.remaining_ms, 0u);
    // A cancelled shot is not an outcome, so the number stays.
    EXPECT_EQ(s.seq, 0u);
    // Within 1.5 s of the last arming even an idle state refuses.
    EXPECT_FALSE(arm_photo(*st, 0, "local"));
    EXPECT_TRUE(logs.contains("photo: ignored reason=flood"));

    // Exactly the gap: the clock can only have moved on when arm_photo reads it, so the shot is
    // accepted.
    st->compose.photo_state.lock()->armed_at = Clock::now() - 1500ms;
    ASSERT_TRUE(arm_photo(*st, 0, "host"));
    EXPECT_TRUE(logs.contains("photo: armed sec=0 src=host"));
    EXPECT_EQ(photo_status(*st).total_ms, 0u);  // no countdown shown
    EXPECT_TRUE(photo_due(*st));
    EXPECT_FALSE(photo_due(*st));  // once per shot
    // Past the flood gap, so only `saving` can refuse.
    st->compose.photo_state.lock()->armed_at = Clock::now() - 2s;
    EXPECT_FALSE(arm_photo(*st, 0, "local"));  // still saving
    photo_fail(*st, "readback: lost");
    s = photo_status(*st);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_FALSE(s.last_ok);
    EXPECT_EQ(s.last_error, "readback: lost");
    EXPECT_TRUE(logs.contains("photo: failed readback: lost"));

    // With no arming on record and nothing saving, only the switch can refuse.
    st->compose.photo_state.lock()->armed_at.reset();
    base::env::set_value("MIRUN_PHOTO", "0");
    EXPECT_FALSE(arm_photo(*st, 0, "local"));
}

// Runs the real thread and decodes the file again, then tries names already taken and a frame with
// nothing to see.
TEST_F(Photos, SavedAsUnpremultipliedPngNamedByTheLocalTime) {
    base::log::Capture logs;
    // Stands in for photo_due, which would have set it before the save starts.
    st->compose.photo_state.lock()->saving = true;
    std::vector<uint8_t> px;
    // B, G, R, A: red 64 stored premultiplied at alpha 128, which should come back as 128.
    for (int i = 0; i < 6; ++i) px.insert(px.end(), {0, 0, 64, 128});
    px.insert(px.end(), {0, 0, 0, 0, 0, 0, 0, 0});  // two clear pixels of eight
    start_photo_save(st, frame_of(px, 4, 2), true);
    ASSERT_TRUE(wait_for_photo_saves(10s));
    auto saved = files();
    ASSERT_EQ(saved.size(), 1u);
    const std::string name = saved[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(Mirun_\d{8}_\d{6}\.png)"))) << name;
    PhotoStatus s = photo_status(*st);
    EXPECT_TRUE(s.last_ok);
    EXPECT_EQ(s.last_file, name);
    EXPECT_EQ(s.seq, 1u);
    // Two clear pixels of eight: 2 * 100 / 8 = 25.
    EXPECT_TRUE(logs.contains("alpha0_pct=25 ms="));
    EXPECT_TRUE(logs.contains("photo: saved file=" + saved[0].string() + " bytes="));
    uint32_t w = 0, h = 0;
    auto rgba = decode_png(saved[0], w, h);
    ASSERT_EQ(w, 4u);
    ASSERT_EQ(h, 2u);
    EXPECT_EQ(std::vector<uint8_t>(rgba.begin(), rgba.begin() + 4), (std::vector<uint8_t>{128, 0, 0, 128}));
    EXPECT_EQ(std::vector<uint8_t>(rgba.end() - 4, rgba.end()), (std::vector<uint8_t>{0, 0, 0, 0}));

    // A taken name gets "_2", then "_3", before the extension.
    const auto dir = data_.root() / "shots";
    EXPECT_EQ(unique_photo_path(dir, name), dir / (name.substr(0, name.size() - 4) + "_2.png"));
    // Any content will do, as only the existence of the name counts.
    std::ofstream(dir / (name.substr(0, name.size() - 4) + "_2.png")) << "x";
    EXPECT_EQ(unique_photo_path(dir, name), dir / (name.substr(0, name.size() - 4) + "_3.png"));

    // Nothing visible: "empty", counted, no file.
    save_photo(*st, frame_of(std::vector<uint8_t>(16 * 4, 0), 4, 4), true);
    s = photo_status(*st);
    EXPECT_EQ(s.seq, 2u);
    EXPECT_FALSE(s.last_ok);
    EXPECT_EQ(s.last_error, "empty");
    // The failure leaves the name of the last good photo in place.
    EXPECT_EQ(s.last_file, name);
    // The photo and the "_2" placeholder; the empty shot added nothing.
    EXPECT_EQ(files().size(), 2u);
}

// Steps down the order of photo_dir: the switch, the default pictures folder, then one named in
// the user's XDG settings.
TEST_F(Photos, FolderComesFromTheSwitchThenThePicturesFolder) {
    std::tm t{};
    // tm_year counts from 1900 and tm_mon from 0, so month 0 is written as 01.
    t.tm_year = 2026 - 1900, t.tm_mon = 0, t.tm_mday = 5, t.tm_hour = 7, t.tm_min = 8, t.tm_sec = 9;
    EXPECT_EQ(photo_file_name(t), "Mirun_20260105_070809.png");
    EXPECT_EQ(photo_dir(), data_.root() / "shots");
    // Kept to be put back at the end, since TearDown only clears the photo switches.
    const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
    // Set but empty counts as unset, so the next step decides.
    base::env::set_value("MIRUN_PHOTO_DIR", "");
    base::env::set_value("HOME", data_.root().string());
    // Points away from the real user's settings, which could otherwise name another folder. No
    // such file exists yet, so the default "Pictures" applies.
    base::env::set_value("XDG_CONFIG_HOME", (data_.root() / "cfg").string());
    EXPECT_EQ(photo_dir(), data_.root() / "Pictures" / "Mirun");
    std::filesystem::create_directories(data_.root() / "cfg");
    // The comment line has to be skipped and $HOME expanded for the path to match.
    std::ofstream(data_.root() / "cfg/user-dirs.dirs") << "# comment\nXDG_PICTURES_DIR=\"$HOME/Bilder\"\n";
    EXPECT_EQ(photo_dir(), data_.root() / "Bilder" / "Mirun");
    base::env::set_value("HOME", home);
    base::env::unset_value("XDG_CONFIG_HOME");
}

// A folder cannot be created beneath a regular file, so the write stops before encoding. The shot
// must still end, with `saving` cleared.
TEST_F(Photos, WriteFailureIsTheShotsErrorAndLeavesNoFile) {
    std::ofstream(data_.root() / "blocker") << "x";  // a file where the folder should be
    base::env::set_value("MIRUN_PHOTO_DIR", (data_.root() / "blocker" / "sub").string());
    st->compose.photo_state.lock()->saving = true;
    save_photo(*st, frame_of({0, 0, 255, 255}, 1, 1), false);
    PhotoStatus s = photo_status(*st);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_FALSE(s.last_ok);
    EXPECT_FALSE(s.last_error.empty());
    EXPECT_FALSE(st->compose.photo_state.lock()->saving);
}

// The bytes of address space the process maps now.
size_t mapped_bytes() {
    // The first number in statm is the total program size, in pages.
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0;
    statm >> pages;
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// Makes the pixel copy inside save_photo fail with an exception, and checks that the thread turns
// it into a failed outcome and that a later shot can be armed.
TEST_F(Photos, ASaveThatThrowsStillEndsTheShotAndTheNextOneIsTaken) {
    // The largest canvas, and too little memory left for the copy the file is written from.
    const uint32_t w = 7680, h = 4320;
    // 7680 * 4320 * 4 is about 127 MiB. It is allocated before the limit is measured, so only the
    // copy has to find new room.
    base::VideoFrame frame = frame_of(std::vector<uint8_t>(size_t{w} * h * 4, 255), w, h);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
    rlimit tight = before;
    // 64 MiB more than is mapped now: room for the thread to start, but too little for the copy.
    // Only the soft limit moves, so it can be raised again afterwards.
    tight.rlim_cur = mapped_bytes() + (64u << 20);
    if (before.rlim_cur != RLIM_INFINITY && before.rlim_cur < tight.rlim_cur) GTEST_SKIP() << "already limited";
    ASSERT_TRUE(arm_photo(*st, 0, "local"));
    ASSERT_TRUE(photo_due(*st));
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    start_photo_save(st, std::move(frame), false);
    // The result is kept and checked only after the limit is restored; a failed assertion before
    // that would leave the following tests short of memory.
    const bool ended = wait_for_photo_saves(20s);
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &before), 0);
    ASSERT_TRUE(ended);
    PhotoStatus s = photo_status(*st);
    EXPECT_EQ(s.seq, 1u);
    EXPECT_FALSE(s.last_ok);
    EXPECT_TRUE(s.last_error.starts_with("save: ")) << s.last_error;
    EXPECT_TRUE(files().empty());
    // Lifts the flood gap, so the last check depends on `saving` alone.
    st->compose.photo_state.lock()->armed_at.reset();
    EXPECT_TRUE(arm_photo(*st, 0, "local"));
}

}  // namespace
}  // namespace mirun::app
