#pragma once
// Reorder buffer between the RTP packet stream of one remote video track and the depacketiser,
// and the test-only receive impairment.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

namespace mirun::rtc {

using Clock = std::chrono::steady_clock;

struct RtpPacket {
    uint16_t seq = 0;
    uint32_t timestamp = 0;
    uint32_t ssrc = 0;
    bool marker = false;
    std::vector<uint8_t> payload;
};

namespace reorder_output {
struct Packet { RtpPacket packet; };
struct Lost { uint64_t count; };
struct Discontinuity {};
}  // namespace reorder_output
using ReorderOutput = std::variant<reorder_output::Packet, reorder_output::Lost, reorder_output::Discontinuity>;

struct ReorderBuffer {
    explicit ReorderBuffer(std::chrono::milliseconds window, size_t capacity = 1024)
        : window(window), capacity(capacity) {}
    std::optional<uint64_t> expected;
    std::chrono::milliseconds window;
    std::optional<Clock::time_point> oldest;
    size_t capacity;
    std::map<uint64_t, RtpPacket> buffered;
    uint64_t lost = 0;
    uint64_t reordered = 0;
    uint64_t late_or_duplicate = 0;
    uint32_t consecutive_late = 0;

    // When the caller must call reorder_skip_missing if no packet comes first.
    std::optional<Clock::time_point> deadline() const {
        if (!oldest || buffered.empty()) return std::nullopt;
        return *oldest + window;
    }
};

void reorder_push(ReorderBuffer& b, uint16_t seq, RtpPacket packet, Clock::time_point now,
                  std::vector<ReorderOutput>& out);
void reorder_flush(ReorderBuffer& b, Clock::time_point now, std::vector<ReorderOutput>& out);
void reorder_skip_missing(ReorderBuffer& b, Clock::time_point now, std::vector<ReorderOutput>& out);
void reorder_resync(ReorderBuffer& b, uint16_t seq, RtpPacket packet, std::vector<ReorderOutput>& out);
// The sender's stack gave up on `count` packets from `seq` on: when they are the ones awaited next,
// the loss is told at once instead of at the window's end.
void reorder_declare_lost(ReorderBuffer& b, uint16_t seq, uint32_t count, Clock::time_point now,
                          std::vector<ReorderOutput>& out);
// Expiry after a deadline passed without a packet.
void reorder_expire(ReorderBuffer& b, Clock::time_point now, std::vector<ReorderOutput>& out);

// MIRUN_RECV_REORDER_MS, read once per process.
std::chrono::milliseconds reorder_window();
std::chrono::milliseconds parse_reorder_window(std::optional<std::string_view> text);

struct ImpairCfg {
    double swap = 0;
    double drop = 0;
    uint64_t seed = 1;
    bool operator==(const ImpairCfg&) const = default;
};

struct RtpImpair {
    explicit RtpImpair(ImpairCfg c) : cfg(c), rng(c.seed == 0 ? 0x9E3779B97F4A7C15ull : c.seed) {}
    ImpairCfg cfg;
    std::optional<RtpPacket> held;
    uint64_t rng;
    double next_uniform();
};

// MIRUN_DEBUG_RTP_IMPAIR; nothing unless the whole setting is valid.
std::optional<ImpairCfg> parse_rtp_impair();
std::optional<ImpairCfg> parse_rtp_impair_text(std::string_view text);
// Zero, one or two packets, in push order.
std::vector<RtpPacket> impair_packet(RtpImpair& s, RtpPacket packet);

}  // namespace mirun::rtc
