#pragma once
// Unbounded multi-producer channel. It closes when the last Sender is gone; the receiver still
// drains what was sent before (unlike Asio's channel close, nothing buffered is thrown away).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mirun::base {

template <class T>
class Channel {
    struct Core {
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<T> queue;
        int senders = 0;
        bool receiver_alive = true;
        std::function<void()> notify;  // called after each send and at close, under the lock
    };

public:
    class Sender {
    public:
        Sender() = default;
        explicit Sender(std::shared_ptr<Core> c) : core_(std::move(c)) {
            if (core_) {
                std::lock_guard l(core_->mutex);
                ++core_->senders;
            }
        }
        Sender(const Sender& o) : Sender(o.core_) {}
        Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
        Sender& operator=(Sender o) {
            release();
            core_ = std::move(o.core_);
            return *this;
        }
        ~Sender() { release(); }
        // False when the receiver is gone (the value is dropped).
        bool send(T value) const {
            if (!core_) return false;
            {
                std::lock_guard l(core_->mutex);
                if (!core_->receiver_alive) return false;
                core_->queue.push_back(std::move(value));
                if (core_->notify) core_->notify();
            }
            core_->cv.notify_one();
            return true;
        }
        // Values sent and not yet received.
        size_t pending() const {
            if (!core_) return 0;
            std::lock_guard l(core_->mutex);
            return core_->queue.size();
        }
        bool is_closed() const {
            if (!core_) return true;
            std::lock_guard l(core_->mutex);
            return !core_->receiver_alive;
        }
        explicit operator bool() const { return core_ != nullptr; }
        bool same_channel(const Sender& o) const { return core_ == o.core_; }

    private:
        void release() {
            if (!core_) return;
            {
                std::lock_guard l(core_->mutex);
                if (--core_->senders == 0 && core_->notify) core_->notify();
            }
            core_->cv.notify_all();
            core_.reset();
        }
        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        Receiver() = default;
        explicit Receiver(std::shared_ptr<Core> c) : core_(std::move(c)) {}
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept {
            close();
            core_ = std::move(o.core_);
            return *this;
        }
        ~Receiver() { close(); }
        // Blocks until a value arrives; nothing once every sender is gone and the queue is empty.
        std::optional<T> recv() {
            std::unique_lock l(core_->mutex);
            core_->cv.wait(l, [&] { return !core_->queue.empty() || core_->senders == 0; });
            return pop_locked();
        }
        std::optional<T> recv_for(std::chrono::nanoseconds timeout) {
            std::unique_lock l(core_->mutex);
            core_->cv.wait_for(l, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
            return pop_locked();
        }
        std::optional<T> try_recv() {
            std::lock_guard l(core_->mutex);
            return pop_locked();
        }
        // True when every sender is gone and nothing is left to read.
        bool is_finished() {
            std::lock_guard l(core_->mutex);
            return core_->senders == 0 && core_->queue.empty();
        }
        size_t pending() {
            std::lock_guard l(core_->mutex);
            return core_->queue.size();
        }
        // Hook for event loops: called (on the sending thread, under the channel's lock) after every
        // send and when the last sender goes. It must only schedule work, never block nor use this
        // channel. Once this returns, the hook it replaced is neither running nor held by a sender,
        // so what the hook captured (an event loop's executor) may go with the loop.
        void set_notify(std::function<void()> n) {
            std::lock_guard l(core_->mutex);
            core_->notify = std::move(n);
        }
        void close() {
            if (!core_) return;
            std::lock_guard l(core_->mutex);
            core_->receiver_alive = false;
            core_->queue.clear();
            core_->notify = nullptr;
        }
        explicit operator bool() const { return core_ != nullptr; }

    private:
        std::optional<T> pop_locked() {
            if (core_->queue.empty()) return std::nullopt;
            T v = std::move(core_->queue.front());
            core_->queue.pop_front();
            return v;
        }
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> create() {
        auto core = std::make_shared<Core>();
        Sender s(core);
        return {std::move(s), Receiver(core)};
    }
};

template <class T>
std::pair<typename Channel<T>::Sender, typename Channel<T>::Receiver> make_channel() {
    return Channel<T>::create();
}

}  // namespace mirun::base
