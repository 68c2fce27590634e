#pragma once
// The service-wide account of bytes waiting to be sent to members: each member's own queue is
// bounded, and so is their sum, so that many members that never read cannot take the memory of
// the machine. Single-threaded, like the rest of the service.
#include <chrono>
#include <cstddef>
#include <map>

namespace mirun::room_service {

// All members together may have this much waiting: a few rooms' worth of large messages.
inline constexpr size_t kServiceQueueMax = 256u << 20;
// A member that has taken nothing off a non-empty queue for this long is not reading.
inline constexpr auto kReaderStall = std::chrono::seconds(10);

class QueuedReader {
public:
    virtual ~QueuedReader() = default;
    // True when its queue is non-empty and it has not taken from it for kReaderStall.
    virtual bool stalled(std::chrono::steady_clock::time_point now) const = 0;
    // Cuts the connection; the reader releases all it holds before returning.
    virtual void cut() = 0;
};

class QueueLedger {
public:
    explicit QueueLedger(size_t cap = kServiceQueueMax) : cap_(cap) {}
    // Books `bytes` for `reader`. At the cap, stalled readers are cut to make room; false when
    // there is still none (the message is then the sender's loss).
    bool reserve(QueuedReader& reader, size_t bytes, std::chrono::steady_clock::time_point now);
    void release(QueuedReader& reader, size_t bytes);
    size_t queued() const { return queued_; }

private:
    size_t cap_;
    size_t queued_ = 0;
    std::map<QueuedReader*, size_t> held_;
};

}  // namespace mirun::room_service
