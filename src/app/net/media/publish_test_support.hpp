#pragma once
// Test helpers for the publish and receive tests: a network run time on its own thread, a sample
// sink that records what reaches the track, and software-encoded streams.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "app/net/media/encode.hpp"
#include "encode/codec.hpp"

namespace mirun::app::net::testing {

struct NetRuntime {
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
    std::thread thread{[this] { io.run(); }};
    ~NetRuntime() {
        guard.reset();
        io.stop();
        thread.join();
    }
};

struct RecordingSink {
    std::mutex mutex;
    std::vector<encode::AccessUnit> units;
    std::vector<std::chrono::nanoseconds> durations;
    SampleWriter writer() {
        return [this](const encode::AccessUnit& au, std::chrono::nanoseconds d) {
            std::lock_guard l(mutex);
            units.push_back(au);
            durations.push_back(d);
        };
    }
    size_t size() {
        std::lock_guard l(mutex);
        return units.size();
    }
    std::vector<encode::AccessUnit> snapshot() {
        std::lock_guard l(mutex);
        return units;
    }
};

// Threads of this process, named or not.
inline size_t process_thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Polls `pred` until it holds or the (generous) limit passes.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

// A software-encoded stream of `frames` RGBA frames of one colour.
inline std::vector<encode::AccessUnit> encode_solid(uint32_t w, uint32_t h, size_t frames, uint8_t r, uint8_t g,
                                                    uint8_t b) {
    auto enc = encode::Encoder::create(w, h, "rgba", w, h, 30, false, 1'000'000);
    std::vector<encode::AccessUnit> out;
    if (!enc) return out;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
    for (size_t i = 0; i < frames; ++i)
        for (auto& au : enc->push(px)) out.push_back(au);
    return out;
}

}  // namespace mirun::app::net::testing
