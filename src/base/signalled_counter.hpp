#pragma once
// A counter one thread advances and other threads wait on: a waiter sleeps until the count moves
// past what it last saw, or until its deadline, instead of looking again and again.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mirun::base {

class SignalledCounter {
public:
    uint64_t load() const { return count_.load(std::memory_order_acquire); }

    void advance() {
        count_.fetch_add(1, std::memory_order_release);
        // Taken empty so that a waiter between its look at the count and its sleep is not missed.
        { std::lock_guard l(mutex_); }
        moved_.notify_all();
    }

    // True when the count is no longer `seen`, false when `until` came first.
    bool wait_past(uint64_t seen, std::chrono::steady_clock::time_point until) {
        std::unique_lock l(mutex_);
        return moved_.wait_until(l, until, [&] { return load() != seen; });
    }

private:
    std::atomic<uint64_t> count_{0};
    std::mutex mutex_;
    std::condition_variable moved_;
};

}  // namespace mirun::base
