#pragma once
// Reports and uploads go out on unnamed detached threads. One still running when its test ends
// would read the environment the test unsets, and run on under the static destructors at exit.
#include <chrono>
#include <cstddef>
#include <thread>

#include "base/threads.hpp"

namespace mirun::app::testing {

inline size_t unnamed_thread_count() { return base::live_thread_count(""); }

// Waits, for at most 10 s, until no more unnamed threads run than `before`.
inline void wait_for_unnamed_threads(size_t before) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (base::live_thread_count("") > before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace mirun::app::testing
