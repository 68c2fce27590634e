/*
 * Keeps a total and each reader's share in step, so a full ledger knows whom it can cut.
 */
#include "queue_ledger.hpp"

#include <vector>

#include "service_log.hpp"

namespace mirun::room_service {

bool QueueLedger::reserve(QueuedReader& reader, size_t bytes, std::chrono::steady_clock::time_point now) {
    if (queued_ + bytes > cap_) {
        // Gathered before any cut, because cut() re-enters release(), which erases from held_ and
        // would invalidate the loop's iterator.
        std::vector<QueuedReader*> stalled;
        for (auto& [r, held] : held_)
            if (r != &reader && r->stalled(now)) stalled.push_back(r);
        for (auto* r : stalled) r->cut();
        if (!stalled.empty()) log::warn("cut {} members that do not read: the service's queues were full", stalled.size());
    }
    if (queued_ + bytes > cap_) return false;
    queued_ += bytes;
    held_[&reader] += bytes;
    return true;
}

void QueueLedger::release(QueuedReader& reader, size_t bytes) {
    auto it = held_.find(&reader);
    if (it == held_.end()) return;
    // A release of 30 against a share of 20 takes off 20, so neither count wraps below zero.
    const size_t n = std::min(bytes, it->second);
    it->second -= n;
    queued_ -= n;
    if (it->second == 0) held_.erase(it);
}

}  // namespace mirun::room_service
