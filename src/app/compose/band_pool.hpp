#pragma once
// Helper threads that compose bands of rows beside the compositor thread. They start once with the
// pool and wait between ticks, so a tick starts no thread; a helper that could not start leaves its
// share to the others and the caller, which always takes bands itself.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/threads.hpp"

namespace mirun::app {

class BandPool {
public:
    using Spawn = std::function<std::expected<base::Thread, std::string>(std::string name, std::function<void()> body)>;
    // Handing bands to other cores costs their wake-up and moving the pictures' rows into their
    // caches: a drawing of about a 720p canvas and its layers, a few milliseconds on one core,
    // costs more so than it saves.
    static constexpr size_t kLeastBandedPixels = size_t{1} << 21;
    // Starts up to `helpers` threads; `spawn` stands in for base::spawn_thread where a test needs it
    // to fail. Drawings of fewer than `least_pixels` are left to the caller alone.
    explicit BandPool(unsigned helpers, Spawn spawn = {}, size_t least_pixels = kLeastBandedPixels);
    ~BandPool();
    BandPool(const BandPool&) = delete;
    BandPool& operator=(const BandPool&) = delete;

    unsigned helpers() const { return static_cast<unsigned>(threads_.size()); }
    // Whether a drawing of that many pixels is worth bands.
    bool worth(size_t pixels) const { return pixels >= least_pixels_; }
    // Calls band(i) once for every i in [0, bands) on the helpers and the calling thread, and returns
    // when all have returned. An exception from a band is rethrown here after the others finished.
    void run(unsigned bands, const std::function<void(unsigned)>& band);

private:
    void helper_loop();
    // Takes bands of the current run until none is left; called with the lock held.
    void take_bands(std::unique_lock<std::mutex>& lock);

    std::mutex mu_;
    std::condition_variable wake_, done_;
    const std::function<void(unsigned)>* band_ = nullptr;
    unsigned bands_ = 0, next_ = 0, busy_ = 0;
    uint64_t generation_ = 0;
    bool stop_ = false;
    std::exception_ptr error_;
    size_t least_pixels_;
    std::vector<base::Thread> threads_;
};

// Rows [0, rows) in one band per thread of `pool` (its helpers and the caller), band(r0, r1) for
// each; without a pool or its helpers the caller takes all rows at once.
void run_row_bands(BandPool* pool, uint32_t rows, const std::function<void(uint32_t, uint32_t)>& band);

}  // namespace mirun::app
