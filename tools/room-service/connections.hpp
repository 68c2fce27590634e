#pragma once
// The connections of one listener, so that idle ones cannot use up what the service can hold.
// Single-threaded, like the rest of the service.
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

namespace mirun::room_service {

// Well above what real rooms need; the file-descriptor limit may lower it (connection_cap).
inline constexpr size_t kMaxConnections = 1024;
// What one address may hold: a household or a test machine runs a few rooms of eight, while one
// process that opens connections by the thousand must not shut everyone else out.
inline constexpr size_t kMaxConnectionsPerAddress = 128;

class ConnectionTable {
    struct Entry {
        std::function<void()> end;
        std::string address;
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

    // Admits a connection from `address`; `end` stops it. When the table is full, the connection
    // that has waited longest is ended to make room, and when the address holds its share, its own
    // longest-waiting one; when none is waiting, nothing is admitted.
    std::unique_ptr<Slot> admit(std::function<void()> end, std::string address = {});
    // Ends the connection that has waited longest (of `address` when given); false when none waits.
    bool end_oldest_waiting(const std::string* address = nullptr);
    // Ends every connection, waiting or busy, for the service's stop; each leaves as it finishes.
    void end_all();
    // For when the process ran out of descriptors below the cap: holds fewer from now on, ending
    // waiting connections down to the new cap.
    void lower_cap(size_t cap);
    // Admitted connections, those already ended but not yet gone left out.
    size_t size() const { return busy_.size() + waiting_.size() - ending_; }
    size_t cap() const { return cap_; }

private:
    void mark(List::iterator it, bool waiting);
    void drop(List::iterator it);
    void uncount(const std::string& address);

    size_t cap_;
    List busy_;
    List waiting_;  // longest waiting first
    size_t ending_ = 0;
    std::map<std::string, size_t, std::less<>> per_address_;  // counted as size() counts
};

// kMaxConnections, or fewer when the process may not open that many files (room for the
// listener, logs and uploads kept).
size_t connection_cap();

}  // namespace mirun::room_service
