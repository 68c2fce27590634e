#include "capture/camera.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace mirun::capture {
namespace {

using namespace std::chrono_literals;
namespace pc = platform::camera;

// Among equal rates the earlier entry wins, so 30, 60, 60 gives index 1 and not 2. A rate of
// exactly 24 qualifies, 15 does not, and a NaN rate is passed over even when it comes first.
TEST(Camera, TypeChoiceTakesTheFirst720pTypeAtTheHighestRateOfAtLeast24) {
    struct Case {
        std::vector<pc::NativeType> types;
        std::optional<size_t> want;
    } cases[] = {
        {{{1280, 720, 30}, {1280, 720, 60}, {1280, 720, 60}}, 1},
        {{{1280, 720, 15}, {640, 480, 30}}, std::nullopt},
        {{{1920, 1080, 60}, {1280, 720, 24}}, 1},
        {{{1280, 720, std::numeric_limits<float>::quiet_NaN()}, {1280, 720, 25}}, 1},
        {{}, std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(pc::choose_camera_type(c.types), c.want);
}

TEST(Camera, SamplesBecomeTopDownOpaqueFramesAndShortOnesAreSkipped) {
    // Two rows of 2 pixels; row r, pixel p has bytes (r, p, 9, 0).
    std::vector<uint8_t> top_down = {0, 0, 9, 0, 0, 1, 9, 0, 1, 0, 9, 0, 1, 1, 9, 0};
    auto f = sample_to_frame(top_down, 2, 2, 8);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, (std::vector<uint8_t>{0, 0, 9, 255, 0, 1, 9, 255, 1, 0, 9, 255, 1, 1, 9, 255}));
    auto flipped = sample_to_frame(top_down, 2, 2, -8);
    ASSERT_TRUE(flipped);
    EXPECT_EQ(flipped->data[0], 1);  // the bottom row in memory is the top row of the picture
    EXPECT_EQ(flipped->data[8], 0);

    std::vector<uint8_t> padded(2 * 12, 7);  // rows of 12 bytes for 8 bytes of pixels
    EXPECT_TRUE(sample_to_frame(padded, 2, 2, 12));
    // Two rows of 8 bytes need 16, so 15 is the largest size that must be refused.
    EXPECT_FALSE(sample_to_frame(std::span(top_down).first(15), 2, 2, 8));  // short buffer
    EXPECT_FALSE(sample_to_frame(top_down, 2, 2, 4));                        // stride under width x 4
    EXPECT_FALSE(sample_to_frame({}, 2, 2, 8));
}

// A scripted device: opening waits for the test's go-ahead; the stream hands out numbered samples.
struct Script : pc::Backend {
    std::mutex m;
    std::condition_variable cv;
    bool go = true, fail_reads = false;
    std::atomic<int> served{0};
    std::vector<std::string> names = {"Desk Cam", ""};

    void release() {
        std::lock_guard l(m);
        go = true;
        cv.notify_all();
    }
    std::expected<std::vector<std::string>, std::string> device_names() override { return names; }
    std::expected<pc::Opened, std::string> open(uint32_t index, bool) override {
        {
            std::unique_lock l(m);
            // The wait gives up the mutex, so release can take it. With go true from the start, as
            // by default, open passes straight through; a test that wants a hang clears go before
            // it starts the capture.
            cv.wait(l, [&] { return go; });
        }
        if (index >= names.size())
            return std::unexpected(fmt::format("camera index {} not found ({} devices)", index, names.size()));
        struct S : pc::Stream {
            Script* s;
            // The stream holds a bare pointer to its Script, which must therefore outlive every
            // stream it opened.
            explicit S(Script* s) : s(s) {}
            std::expected<std::optional<std::vector<uint8_t>>, std::string> read_sample() override {
                std::this_thread::sleep_for(2ms);
                // Checked before the count goes up, so a failed read never adds to served.
                if (s->fail_reads) return std::unexpected("device gone");
                int n = ++s->served;
                // Every byte holds the sample's number, so one colour byte of a frame tells which
                // sample it came from. The size is 2 rows of 4 pixels at 4 bytes, 32 in all,
                // matching the stride of 16 reported by open.
                return std::vector<uint8_t>(4 * 4 * 2, static_cast<uint8_t>(n));
            }
        };
        return pc::Opened{names[index], 4, 2, 16, std::make_unique<S>(this)};
    }
};

TEST(Camera, ListsNamesWithAFallbackForNamelessDevices) {
    Script s;
    auto list = list_cameras(s);
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "Desk Cam");
    EXPECT_EQ((*list)[1].name, "Camera 1");
    EXPECT_EQ((*list)[1].index, 1u);
}

// The predicate is tried before the clock is looked at, so a condition that already holds returns
// at once. It may run many times, but never again after it has succeeded, which lets a predicate
// keep what it took.
template <class Pred>
bool eventually(Pred p, std::chrono::seconds limit = 10s) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

TEST(Camera, OpensOnItsOwnThreadAndHandsOverTheNewestPicture) {
    auto s = std::make_shared<Script>();
    auto cap = CameraCapture::start(0, true, s);
    ASSERT_TRUE(eventually([&] { return cap->poll_open() != CameraCapture::Open::opening; }));
    ASSERT_EQ(cap->poll_open(), CameraCapture::Open::open) << cap->open_error();
    EXPECT_EQ(cap->info().name, "Desk Cam");
    std::optional<base::VideoFrame> f;
    // The count is tested first, so no picture is taken before the fourth sample is counted. Since
    // served rises before read_sample returns, the slot may still hold sample 3 at that moment,
    // hence the bound of 3 below.
    ASSERT_TRUE(eventually([&] { return s->served > 3 && (f = cap->take_frame()); }));
    EXPECT_EQ(f->width, 4u);
    EXPECT_EQ(f->data[3], 255);
    EXPECT_GE(f->data[0], 3);  // older samples were replaced, not queued

    auto missing = CameraCapture::start(5, true, s);
    ASSERT_TRUE(eventually([&] { return missing->poll_open() != CameraCapture::Open::opening; }));
    EXPECT_EQ(missing->open_error(), "camera index 5 not found (2 devices)");
}

TEST(Camera, AHangingOpenTimesOutAndIsAbandonedWithoutWaiting) {
    auto s = std::make_shared<Script>();
    // Set before start, or the capture thread could get through open before the test holds it.
    s->go = false;
    auto cap = CameraCapture::start(0, true, s, 100ms);
    // start returned while the device is still stuck in its open.
    EXPECT_EQ(cap->poll_open(), CameraCapture::Open::opening);
    ASSERT_TRUE(eventually([&] { return cap->poll_open() != CameraCapture::Open::opening; }));
    EXPECT_EQ(cap->open_error(), "camera 0 open timeout");
    cap.reset();  // abandons the stuck thread instead of joining it
    // The thread is still counted after the reset, which shows the destructor did not wait for it.
    EXPECT_EQ(base::live_thread_count("camera-capture-0"), 1u);
    s->release();  // the late open completes, finds stop set and releases the device
    EXPECT_TRUE(eventually([&] { return base::live_thread_count("camera-capture-0") == 0; }));
    EXPECT_EQ(s->served, 0);
}

// A probe held by the test until it lets go, counting how often it ran.
struct HeldProbe {
    std::mutex mu;
    std::condition_variable cv;
    bool go = false;
    int runs = 0;
    CameraListing::List operator()() {
        std::unique_lock l(mu);
        // Counted before the wait, so a probe that is stuck shows up in runs too.
        ++runs;
        cv.wait(l, [&] { return go; });
        return std::vector<std::string>{"0: Desk Cam"};
    }
    void release() {
        std::lock_guard l(mu);
        go = true;
        cv.notify_all();
    }
};

struct Answers {
    std::mutex mu;
    std::vector<CameraListing::List> got;
    CameraListing::Answer collect() {
        // Answers arrive on another thread while the test polls, hence the mutex. The callback
        // keeps a bare pointer to this object, so a test waits for its answers before leaving
        // scope.
        return [this](CameraListing::List l) {
            std::lock_guard g(mu);
            got.push_back(std::move(l));
        };
    }
    size_t size() {
        std::lock_guard g(mu);
        return got.size();
    }
};

TEST(Camera, ListRequestsDuringAProbeShareItsAnswer) {
    auto probe = std::make_shared<HeldProbe>();
    // The lambda owns a share of the probe, so a thread still inside it keeps it alive.
    CameraListing listing([probe] { return (*probe)(); }, 10s);
    Answers a;
    listing.request(a.collect());  // returns while the probe is held
    listing.request(a.collect());
    EXPECT_EQ(a.size(), 0u);
    probe->release();
    ASSERT_TRUE(eventually([&] { return a.size() == 2; }));
    for (auto& l : a.got) EXPECT_EQ(l, CameraListing::List(std::vector<std::string>{"0: Desk Cam"}));
    EXPECT_EQ(probe->runs, 1);
    // The probe's go stays true after release, so this run answers without being held.
    listing.request(a.collect());  // a later request probes afresh
    ASSERT_TRUE(eventually([&] { return a.size() == 3; }));
    EXPECT_EQ(probe->runs, 2);
    // The next test expects exactly one thread of this name, so none may be left over from here.
    EXPECT_TRUE(eventually([&] { return base::live_thread_count("camera-list") == 0; }));
}

TEST(Camera, AStuckProbeTimesItsRequestsOutAndHoldsOneThread) {
    auto probe = std::make_shared<HeldProbe>();
    CameraListing listing([probe] { return (*probe)(); }, 100ms);
    Answers a;
    listing.request(a.collect());
    ASSERT_TRUE(eventually([&] { return a.size() == 1; }));
    EXPECT_EQ(a.got[0], CameraListing::List(std::unexpected(std::string("camera list timed out"))));
    listing.request(a.collect());  // waits on the same stuck probe rather than starting another
    ASSERT_TRUE(eventually([&] { return a.size() == 2; }));
    EXPECT_FALSE(a.got[1].has_value());
    EXPECT_EQ(probe->runs, 1);
    EXPECT_EQ(base::live_thread_count("camera-list"), 1u);
    probe->release();
    EXPECT_TRUE(eventually([&] { return base::live_thread_count("camera-list") == 0; }));
    EXPECT_TRUE(eventually([&] { return base::live_thread_count("camera-list-wait") == 0; }));
    EXPECT_EQ(a.size(), 2u);  // the late probe's answer goes to nobody
}

TEST(Camera, AFailedReadEndsTheCapture) {
    auto s = std::make_shared<Script>();
    auto cap = CameraCapture::start(1, false, s);
    // Waits for a sample first, so the failure strikes a running stream and not the opening.
    ASSERT_TRUE(eventually([&] { return s->served > 0; }));
    s->fail_reads = true;
    // The capture object is still held here, so the thread ends by itself and not through the
    // destructor.
    EXPECT_TRUE(eventually([&] { return base::live_thread_count("camera-capture-1") == 0; }));
}

TEST(Camera, V4l2ReportsAMissingIndexWithTheDeviceCount) {
    auto backend = pc::v4l2_backend();
    auto names = backend->device_names();
    ASSERT_TRUE(names);
    // Indices start at 0, so the count itself is the first one missing. This holds on a machine
    // without cameras too, where index 0 of 0 devices is asked for.
    auto opened = backend->open(static_cast<uint32_t>(names->size()), true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), fmt::format("camera index {} not found ({} devices)", names->size(), names->size()));
}

}  // namespace
}  // namespace mirun::capture
