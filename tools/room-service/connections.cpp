/*
 * Keeps each admitted connection in one of two lists, busy or waiting, and makes room by calling
 * the end callback of the entry at the front of the waiting list. Entries move between the lists
 * by splice, so the iterator a Slot holds stays valid until the Slot's destructor erases the
 * entry. An ended entry stays in busy_ but leaves the total and its address's count at once, so a
 * newcomer can take its place before it is gone.
 */
#include "connections.hpp"

#include <sys/resource.h>

#include <algorithm>

namespace mirun::room_service {

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::admit(std::function<void()> end, std::string address) {
    auto held = per_address_.find(address);
    if (held != per_address_.end() && held->second >= kMaxConnectionsPerAddress && !end_oldest_waiting(&address))
        return nullptr;
    if (size() >= cap_ && !end_oldest_waiting()) return nullptr;
    ++per_address_[address];
    busy_.push_back(Entry{std::move(end), std::move(address), false});
    return std::make_unique<Slot>(*this, std::prev(busy_.end()));
}

bool ConnectionTable::end_oldest_waiting(const std::string* address) {
    auto it = waiting_.begin();
    if (address) it = std::find_if(waiting_.begin(), waiting_.end(), [&](const Entry& e) { return e.address == *address; });
    if (it == waiting_.end()) return false;
    it->waiting = false;
    it->ending = true;
    busy_.splice(busy_.end(), waiting_, it);
    ++ending_;
    uncount(it->address);
    it->end();
    return true;
}

void ConnectionTable::uncount(const std::string& address) {
    auto held = per_address_.find(address);
    if (held != per_address_.end() && --held->second == 0) per_address_.erase(held);
}

void ConnectionTable::end_all() {
    while (end_oldest_waiting()) {
    }
    for (auto& e : busy_)
        if (!e.ending) {
            e.ending = true;
            ++ending_;
            uncount(e.address);
            e.end();
        }
}

void ConnectionTable::lower_cap(size_t cap) {
    cap_ = std::max<size_t>(1, std::min(cap_, cap));
    while (size() > cap_ && end_oldest_waiting()) {
    }
}

void ConnectionTable::mark(List::iterator it, bool waiting) {
    // An ended entry stays where it is, so a late waiting(true) cannot bring it back to be ended
    // and uncounted twice.
    if (it->ending || waiting == it->waiting) return;
    it->waiting = waiting;
    if (waiting) waiting_.splice(waiting_.end(), busy_, it);
    else busy_.splice(busy_.end(), waiting_, it);
}

void ConnectionTable::drop(List::iterator it) {
    if (it->ending) --ending_;
    else uncount(it->address);
    (it->waiting ? waiting_ : busy_).erase(it);
}

size_t connection_cap() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    constexpr rlim_t kReserve = 64;
    // A limit of 80 or less gives 16, which also keeps the unsigned subtraction below from
    // wrapping; a limit of 256 gives 192.
    if (lim.rlim_cur <= kReserve + 16) return 16;
    return std::min<size_t>(kMaxConnections, lim.rlim_cur - kReserve);
}

}  // namespace mirun::room_service
