#pragma once
// The rate a peer's video may come to us at, judged from when its packets arrive: a path sent
// more than it carries keeps a queue that never empties, and every packet arrives later against
// its timestamp than the quickest did a while ago. That shows long before the queue overflows
// and packets are lost, which is all the sender's own view shows. The estimate goes back to the
// sender as a receiver estimate (REMB). No WebRTC stack here.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace mirun::rtc {

class ReceiverEstimate {
  public:
    using Clock = std::chrono::steady_clock;
    // What is said while the path keeps no queue: no bound at all.
    static constexpr uint64_t kNoLimit = 1'000'000'000;

    // A packet of the peer's video as first sent (not a retransmission): its RTP timestamp
    // (90 kHz), its size, when it arrived.
    void on_packet(uint32_t rtp_timestamp, uint64_t bytes, Clock::time_point at);
    // The rate to ask the sender to keep under: kNoLimit while nothing queues.
    uint64_t estimate(Clock::time_point now);
    // The queue the path keeps, in milliseconds, as last judged.
    double standing_queue_ms() const { return standing_ms_; }

  private:
    struct Slot {
        Clock::time_point start;
        double least_delay_ms;
        uint64_t bytes;
    };
    // How much later the quickest arrival of the last half of [now - span, now] was than that of
    // the first half; 0 where either half had none.
    double rise(Clock::time_point now, Clock::duration span) const;

    std::deque<Slot> slots_;
    std::optional<Clock::time_point> origin_;
    std::optional<uint32_t> last_timestamp_;
    int64_t timestamp_ = 0;  // unwrapped
    uint64_t limit_ = kNoLimit;
    Clock::time_point limited_at_{};
    double queue_at_limit_ms_ = 0;  // the least since the last bound
    double queue_when_limited_ms_ = 0;
    double standing_ms_ = 0;
};

}  // namespace mirun::rtc
