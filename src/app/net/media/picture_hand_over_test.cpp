// Pictures handed to a compositor that takes the newest of one slot each tick.
#include "app/net/media/picture_hand_over.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

using namespace mirun::app::net;
using namespace std::chrono_literals;

namespace {
// A compositor thread taking the slot's picture every `tick` while `run` holds.
struct Ticker {
    mirun::base::SignalledCounter taken;
    std::mutex m;
    int slot = -1;
    std::set<int> seen;
    std::atomic<bool> run{true};
    std::thread t;
    explicit Ticker(std::chrono::milliseconds tick) {
        t = std::thread([this, tick] {
            while (run) {
                {
                    std::lock_guard l(m);
                    if (slot >= 0) seen.insert(slot);
                }
                taken.advance();
                std::this_thread::sleep_for(tick);
            }
        });
    }
    ~Ticker() {
        run = false;
        t.join();
    }
    void store(int picture) {
        std::lock_guard l(m);
        slot = picture;
    }
    size_t shown() {
        std::lock_guard l(m);
        return seen.size();
    }
};
}  // namespace

TEST(PictureHandOver, PicturesBunchedWithinATickAreEachShown) {
    Ticker compositor(20ms);
    std::this_thread::sleep_for(30ms);
    PictureHandOver hand_over(compositor.taken);
    // Pairs 1 ms apart, a pair every 40 ms: as fast as the ticks on average. Stored at once, every
    // other picture would be drawn over before a tick took it.
    constexpr int kPictures = 40;
    for (int i = 0; i < kPictures; ++i) {
        if (i % 2 == 0) std::this_thread::sleep_for(40ms);
        else std::this_thread::sleep_for(1ms);
        hand_over.await_taken([] { return false; });
        compositor.store(i);
        hand_over.stored();
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(compositor.shown(), size_t{kPictures * 9 / 10});
}

TEST(PictureHandOver, APictureWithOthersBehindItOrNoCompositorTickingDoesNotWait) {
    mirun::base::SignalledCounter never;
    PictureHandOver idle(never);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        idle.await_taken([] { return false; });
        idle.stored();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, PictureHandOver::kLongestWait);

    Ticker slow(300ms);
    std::this_thread::sleep_for(10ms);
    PictureHandOver behind(slow.taken);
    const auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) {
        behind.await_taken([] { return true; });
        behind.stored();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t1, PictureHandOver::kLongestWait);
}
