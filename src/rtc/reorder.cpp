/*
 * Puts RTP packets back into sequence order and reports the gaps it gives up on; it also reads the
 * window and impairment settings and can drop or swap packets on purpose. A push either releases a
 * packet or holds it under a 64-bit position, then flushes what has become contiguous and expires
 * a wait that ran out. The functions share the ReorderBuffer and append to the caller's output,
 * whose order is the delivery order. Between calls, held positions lie above the expected one, and
 * the wait has a start only while something is held.
 */
#include "rtc/reorder.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "base/env.hpp"
#include "base/log.hpp"

namespace mirun::rtc {
namespace {
constexpr std::string_view kTarget = "mirun_rtc::reorder";

std::string_view trim_ascii(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// from_chars takes no plus sign, so one is removed first. Requiring the whole text to be consumed
// refuses "10ms"; a minus sign or a value over 64 bits fails as well.
std::optional<uint64_t> parse_u64(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<double> parse_f64(std::string_view s) {
    // strtod would consume nothing here and the end check below would pass, giving 0 for an empty
    // value.
    if (s.empty()) return std::nullopt;
    // strtod needs a terminated string, which a view does not promise.
    std::string owned(s);
    char* end = nullptr;
    double v = std::strtod(owned.c_str(), &end);
    if (end != owned.c_str() + owned.size()) return std::nullopt;
    return v;
}

void release(std::vector<ReorderOutput>& out, RtpPacket p) { out.emplace_back(reorder_output::Packet{std::move(p)}); }

}  // namespace

// Releases the unbroken run that starts at the expected position. If anything left and packets
// remain, they wait behind a new gap, which gets a full window from now; without progress the old
// start stands.
void reorder_flush(ReorderBuffer& b, Clock::time_point now, std::vector<ReorderOutput>& out) {
    bool progressed = false;
    while (!b.buffered.empty()) {
        auto it = b.buffered.begin();
        if (it->first != *b.expected) break;
        release(out, std::move(it->second));
        b.buffered.erase(it);
        ++*b.expected;
        progressed = true;
    }
    if (b.buffered.empty()) b.oldest.reset();
    else if (progressed || !b.oldest) b.oldest = now;
}

// Gives up on the gap before the first held packet: with 11 expected and 12 held, it reports one
// lost and releases 12. At least one packet leaves on each call with something held, which is what
// ends the loops that call it.
void reorder_skip_missing(ReorderBuffer& b, Clock::time_point now, std::vector<ReorderOutput>& out) {
    if (b.buffered.empty()) return;
    uint64_t k = b.buffered.begin()->first;
    uint64_t n = k - *b.expected;
    b.lost += n;
    out.emplace_back(reorder_output::Lost{n});
    b.expected = k;
    reorder_flush(b, now, out);
}

void reorder_resync(ReorderBuffer& b, uint16_t seq, RtpPacket packet, std::vector<ReorderOutput>& out) {
    // Held packets go out before the discontinuity, since they belong to the old numbering. Their
    // gaps are not counted as lost.
    for (auto& [k, p] : b.buffered) release(out, std::move(p));
    b.buffered.clear();
    b.oldest.reset();
    b.consecutive_late = 0;
    // Positions start over from the 16-bit number; the buffer had to be emptied first, or old and
    // new positions would mix in one map.
    b.expected = uint64_t{seq} + 1;
    out.emplace_back(reorder_output::Discontinuity{});
    release(out, std::move(packet));
}

void reorder_declare_lost(ReorderBuffer& b, uint16_t seq, uint32_t count, Clock::time_point now,
                          std::vector<ReorderOutput>& out) {
    if (!b.expected || count == 0 || seq != static_cast<uint16_t>(*b.expected)) return;
    const uint64_t first_kept = b.buffered.empty() ? ~uint64_t{0} : b.buffered.begin()->first;
    // The count is cut at the first held packet: with 13 expected, 15 held and a count of 5, only
    // 2 are lost. With nothing held the count stands.
    const uint64_t n = std::min<uint64_t>(count, first_kept - *b.expected);
    if (n == 0) return;
    b.lost += n;
    out.emplace_back(reorder_output::Lost{n});
    *b.expected += n;
    // When only part of the gap was declared, nothing is released and the wait keeps its start.
    reorder_flush(b, now, out);
}

// A skip that leaves packets behind restarts their wait at now, so a nonzero window gives up one
// gap per call, while a zero window goes through all of them.
void reorder_expire(ReorderBuffer& b, Clock::time_point now, std::vector<ReorderOutput>& out) {
    while (b.oldest && !b.buffered.empty() && now >= *b.oldest + b.window) reorder_skip_missing(b, now, out);
}

void reorder_push(ReorderBuffer& b, uint16_t seq, RtpPacket packet, Clock::time_point now,
                  std::vector<ReorderOutput>& out) {
    if (!b.expected) {
        b.expected = uint64_t{seq} + 1;
        release(out, std::move(packet));
        return;
    }
    // Forward distance modulo 65536: with 65535 expected, number 1 is 2 ahead; with 11 expected,
    // number 10 is 65535 ahead, which the next test reads as behind.
    uint16_t d = static_cast<uint16_t>(seq - static_cast<uint16_t>(*b.expected));
    if (d >= 32768) {
        ++b.late_or_duplicate;
        ++b.consecutive_late;
        // The 201st late packet in a row is taken as a restarted numbering; otherwise a stream
        // that jumped back would be discarded for a long time.
        if (b.consecutive_late <= 200) return;
        reorder_resync(b, seq, std::move(packet), out);
        return;
    }
    // So far ahead is treated as a new numbering, not as thousands of losses to wait for.
    if (d > 3000) {
        reorder_resync(b, seq, std::move(packet), out);
        return;
    }
    if (d == 0) {
        b.consecutive_late = 0;
        if (!b.buffered.empty()) ++b.reordered;
        release(out, std::move(packet));
        ++*b.expected;
    } else {
        uint64_t e = *b.expected + d;
        if (b.buffered.contains(e)) {
            ++b.late_or_duplicate;
            return;
        }
        b.consecutive_late = 0;
        // Only the first held packet starts the wait; later ones must not extend it.
        if (b.buffered.empty()) b.oldest = now;
        b.buffered.emplace(e, std::move(packet));
        while (b.buffered.size() > b.capacity) reorder_skip_missing(b, now, out);
    }
    reorder_flush(b, now, out);
    // Expiry comes after the release, so an awaited packet that arrives past the deadline is still
    // delivered rather than reported lost.
    reorder_expire(b, now, out);
}

std::chrono::milliseconds parse_reorder_window(std::optional<std::string_view> text) {
    constexpr std::chrono::milliseconds fallback{80};
    if (!text) return fallback;
    auto v = parse_u64(trim_ascii(*text));
    // A larger number would not fit the signed millisecond count. Zero is accepted and means no
    // waiting.
    if (!v || *v > static_cast<uint64_t>(std::chrono::milliseconds::max().count())) return fallback;
    return std::chrono::milliseconds(*v);
}

std::chrono::milliseconds reorder_window() {
    static const std::chrono::milliseconds w = [] {
        auto v = base::env::value("MIRUN_RECV_REORDER_MS");
        return parse_reorder_window(v ? std::optional<std::string_view>(*v) : std::nullopt);
    }();
    return w;
}

std::optional<ImpairCfg> parse_rtp_impair_text(std::string_view text) {
    ImpairCfg c;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        size_t eq = item.find('=');
        // This also refuses an empty item, such as the one after a trailing comma. A repeated key
        // is accepted and its last value wins.
        if (eq == std::string_view::npos) return std::nullopt;
        std::string_view key = trim_ascii(item.substr(0, eq));
        std::string_view val = trim_ascii(item.substr(eq + 1));
        if (key == "drop" || key == "swap") {
            auto f = parse_f64(val);
            if (!f) return std::nullopt;
            (key == "drop" ? c.drop : c.swap) = *f;
        } else if (key == "seed") {
            auto s = parse_u64(val);
            if (!s) return std::nullopt;
            c.seed = *s;
        } else {
            return std::nullopt;
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    // Comparisons are false for NaN, so a NaN fails here too.
    if (!(c.swap >= 0 && c.swap <= 1 && c.drop >= 0 && c.drop <= 1 && (c.swap > 0 || c.drop > 0))) return std::nullopt;
    return c;
}

std::optional<ImpairCfg> parse_rtp_impair() {
    auto v = base::env::value("MIRUN_DEBUG_RTP_IMPAIR");
    if (!v) return std::nullopt;
    auto c = parse_rtp_impair_text(*v);
    if (c)
        base::log::warn(kTarget,
                        "MIRUN_DEBUG_RTP_IMPAIR 有効: 受信 RTP に人為的な入れ替え/欠落を注入（検証専用） "
                        "c=ImpairCfg {{ swap: {}, drop: {}, seed: {} }}",
                        c->swap, c->drop, c->seed);
    return c;
}

// A xorshift step, whose state must not be zero or it would stay zero; the constructor replaces a
// zero seed. The top 53 bits are scaled to a value from 0 up to but not including 1.
double RtpImpair::next_uniform() {
    uint64_t x = rng;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    rng = x;
    return static_cast<double>(x >> 11) * 0x1.0p-53;
}

std::vector<RtpPacket> impair_packet(RtpImpair& s, RtpPacket packet) {
    std::vector<RtpPacket> out;
    // The strict comparison makes 0 never drop and 1 always drop. A dropped packet leaves a held
    // one waiting for the next that survives.
    if (s.cfg.drop > s.next_uniform()) return out;
    if (s.held) {
        out.push_back(std::move(packet));
        out.push_back(std::move(*s.held));
        s.held.reset();
        return out;
    }
    // Drawn only when nothing is held, so a swap reaches over one surviving packet and the random
    // sequence depends on earlier outcomes.
    if (s.cfg.swap > s.next_uniform()) {
        s.held = std::move(packet);
        return out;
    }
    out.push_back(std::move(packet));
    return out;
}

}  // namespace mirun::rtc
