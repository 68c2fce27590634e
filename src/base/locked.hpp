#pragma once
// A value behind its own mutex. A guard dropped while an exception unwinds marks the cell
// poisoned: later lock() calls throw PoisonedError, so the failure stays visible to every later
// user of that one cell while the other cells go on working.
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

namespace mirun::base {

struct PoisonedError : std::runtime_error {
    PoisonedError() : std::runtime_error("lock poisoned: a holder of this cell panicked") {}
};

template <class T>
class Locked {
public:
    class Guard {
    public:
        Guard(Guard&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), unwinding_(o.unwinding_) {}
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (owner_ && std::uncaught_exceptions() > unwinding_) owner_->poisoned_ = true;
        }
        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        T& get() const { return owner_->value_; }

    private:
        friend class Locked;
        Guard(Locked* owner, std::unique_lock<std::timed_mutex> lock)
            : owner_(owner), lock_(std::move(lock)), unwinding_(std::uncaught_exceptions()) {}
        Locked* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int unwinding_;
    };

    Locked() = default;
    explicit Locked(T value) : value_(std::move(value)) {}
    template <class... A>
    explicit Locked(std::in_place_t, A&&... a) : value_(std::forward<A>(a)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    // Blocks; throws PoisonedError when a former holder panicked.
    Guard lock() {
        std::unique_lock l(mutex_);
        if (poisoned_) throw PoisonedError();
        return Guard(this, std::move(l));
    }
    // Never blocks; nothing when busy or poisoned.
    std::optional<Guard> try_lock() {
        std::unique_lock l(mutex_, std::try_to_lock);
        if (!l.owns_lock() || poisoned_) return std::nullopt;
        return Guard(this, std::move(l));
    }
    // Bounded wait, for paths (crash reports) that must not hang on a lock held by a dying thread.
    std::optional<Guard> try_lock_for(std::chrono::milliseconds timeout) {
        std::unique_lock l(mutex_, timeout);
        if (!l.owns_lock() || poisoned_) return std::nullopt;
        return Guard(this, std::move(l));
    }
    // For recovery code that knows how to repair the value.
    Guard lock_ignoring_poison() {
        std::unique_lock l(mutex_);
        return Guard(this, std::move(l));
    }
    bool is_poisoned() const { return poisoned_; }
    void clear_poison() { poisoned_ = false; }

    // Copies the value out under the lock.
    T snapshot() { return *lock(); }
    void set(T v) { *lock() = std::move(v); }

private:
    std::timed_mutex mutex_;
    // Atomic: is_poisoned and clear_poison run without the mutex, while a guard may be unwinding.
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace mirun::base
