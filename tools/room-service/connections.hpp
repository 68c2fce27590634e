#pragma once
// The connections of one listener, so that idle ones cannot use up what the service can hold.
// Single-threaded, like the rest of the service.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

namespace mirun::room_service {

// Well above what real rooms need; the file-descriptor limit may lower it (connection_cap).
inline constexpr size_t kMaxConnections = 1024;

class ConnectionTable {
    struct Entry {
        std::function<void()> end;
        bool waiting = false;
        bool ending = false;  // ended, not yet gone; no longer counted
    };
    using List = std::list<Entry>;

public:
    // One admitted connection; leaves the table when destroyed.
    class Slot {
    public:
        Slot(ConnectionTable& table, List::iterator it) : table_(&table), it_(it) {}
        ~Slot() { table_->drop(it_); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // Waiting: the connection is waiting for a request (or its TLS handshake) and may be ended
        // to make room. A room member is never waiting.
        void waiting(bool on) { table_->mark(it_, on); }

    private:
        ConnectionTable* table_;
        List::iterator it_;
    };

    explicit ConnectionTable(size_t cap) : cap_(cap) {}

    // Admits a connection; `end` stops it. When the table is full, the connection that has waited
    // longest is ended to make room; when none is waiting, nothing is admitted.
    std::unique_ptr<Slot> admit(std::function<void()> end);
    // Ends the connection that has waited longest; false when none waits.
    bool end_oldest_waiting();
    // For when the process ran out of descriptors below the cap: holds fewer from now on, ending
    // waiting connections down to the new cap.
    void lower_cap(size_t cap);
    // Admitted connections, those already ended but not yet gone left out.
    size_t size() const { return busy_.size() + waiting_.size() - ending_; }
    size_t cap() const { return cap_; }

private:
    void mark(List::iterator it, bool waiting);
    void drop(List::iterator it);

    size_t cap_;
    List busy_;
    List waiting_;  // longest waiting first
    size_t ending_ = 0;
};

// kMaxConnections, or fewer when the process may not open that many files (room for the
// listener, logs and uploads kept).
size_t connection_cap();

}  // namespace mirun::room_service
