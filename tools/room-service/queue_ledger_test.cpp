// The bound on what all members together may have waiting.
#include "queue_ledger.hpp"

#include <gtest/gtest.h>

namespace mirun::room_service {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Reader : QueuedReader {
    QueueLedger& ledger;
    size_t held = 0;
    bool reading = true;
    bool was_cut = false;
    explicit Reader(QueueLedger& l) : ledger(l) {}
    bool take(size_t n, Clock::time_point now) {
        if (!ledger.reserve(*this, n, now)) return false;
        held += n;
        return true;
    }
    bool stalled(Clock::time_point) const override { return held != 0 && !reading; }
    void cut() override {
        was_cut = true;
        ledger.release(*this, held);
        held = 0;
    }
};

TEST(QueueLedger, TheSumIsBoundedAndStalledReadersMakeRoom) {
    QueueLedger ledger(100);
    Reader idle(ledger), busy(ledger), newcomer(ledger);
    const auto now = Clock::now();
    ASSERT_TRUE(idle.take(60, now));
    ASSERT_TRUE(busy.take(30, now));
    // Full, and nobody stalled: the message is refused and nobody is cut.
    EXPECT_FALSE(newcomer.take(20, now));
    EXPECT_FALSE(idle.was_cut || busy.was_cut);
    EXPECT_EQ(ledger.queued(), 90u);

    idle.reading = false;
    EXPECT_TRUE(newcomer.take(20, now)) << "the reader that stalled makes room";
    EXPECT_TRUE(idle.was_cut);
    EXPECT_FALSE(busy.was_cut);
    EXPECT_EQ(ledger.queued(), 50u);

    ledger.release(busy, 30);
    ledger.release(busy, 30);  // released twice: counted once
    EXPECT_EQ(ledger.queued(), 20u);
}

}  // namespace
}  // namespace mirun::room_service
