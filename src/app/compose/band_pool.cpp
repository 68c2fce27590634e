#include "app/compose/band_pool.hpp"

#include <algorithm>
#include <utility>

#include "base/log.hpp"

namespace mirun::app {
namespace {
constexpr std::string_view kTarget = "mirun_app::compositor";
}

BandPool::BandPool(unsigned helpers, Spawn spawn, size_t least_pixels) : least_pixels_(least_pixels) {
    if (!spawn) spawn = [](std::string name, std::function<void()> body) { return base::spawn_thread(std::move(name), std::move(body)); };
    for (unsigned i = 0; i < helpers; ++i) {
        auto t = spawn("compose-band", [this] { helper_loop(); });
        if (!t) {
            base::log::warn(kTarget, "合成の補助スレッドを起動できません（{} 本で合成）: {}", threads_.size() + 1, t.error());
            break;
        }
        threads_.push_back(std::move(*t));
    }
}

BandPool::~BandPool() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

void BandPool::take_bands(std::unique_lock<std::mutex>& lock) {
    while (next_ < bands_) {
        const unsigned i = next_++;
        ++busy_;
        lock.unlock();
        try {
            (*band_)(i);
        } catch (...) {
            lock.lock();
            if (!error_) error_ = std::current_exception();
            --busy_;
            continue;
        }
        lock.lock();
        --busy_;
    }
}

void BandPool::helper_loop() {
    std::unique_lock lock(mu_);
    uint64_t seen = generation_;
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        take_bands(lock);
        if (busy_ == 0) done_.notify_one();
    }
}

void BandPool::run(unsigned bands, const std::function<void(unsigned)>& band) {
    std::unique_lock lock(mu_);
    band_ = &band;
    bands_ = bands;
    next_ = 0;
    error_ = nullptr;
    ++generation_;
    if (!threads_.empty()) wake_.notify_all();
    take_bands(lock);
    // Every band is taken; wait for the helpers still drawing theirs.
    done_.wait(lock, [&] { return busy_ == 0; });
    band_ = nullptr;
    bands_ = next_ = 0;
    if (auto e = std::exchange(error_, nullptr)) std::rethrow_exception(e);
}

void run_row_bands(BandPool* pool, uint32_t rows, const std::function<void(uint32_t, uint32_t)>& band) {
    if (!pool || pool->helpers() == 0 || rows < 2) {
        if (rows) band(0, rows);
        return;
    }
    const unsigned bands = std::min<unsigned>(pool->helpers() + 1, rows);
    const uint32_t per = (rows + bands - 1) / bands;
    pool->run(bands, [&](unsigned b) {
        const uint32_t r0 = std::min(rows, b * per), r1 = std::min(rows, r0 + per);
        if (r0 < r1) band(r0, r1);
    });
}

}  // namespace mirun::app
