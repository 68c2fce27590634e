#include "rtc/sctp_streams.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

namespace mirun::rtc {
namespace {

constexpr size_t kCommonHeader = 12;
constexpr size_t kChecksumAt = 8;
constexpr uint8_t kInit = 1, kInitAck = 2, kReconfig = 130;
// Within an INIT or INIT ACK, after the chunk's header, tag and window.
constexpr size_t kOutboundStreamsAt = 12;
// A reconfiguration's request to add outgoing streams: its number of new streams.
constexpr uint16_t kAddOutgoingStreams = 17;
constexpr size_t kNewStreamsAt = 8;

uint16_t get16(std::span<const uint8_t> p, size_t at) { return uint16_t(p[at] << 8 | p[at + 1]); }
void put16(std::span<uint8_t> p, size_t at, uint16_t v) {
    p[at] = uint8_t(v >> 8);
    p[at + 1] = uint8_t(v);
}
size_t padded(size_t n) { return (n + 3) & ~size_t(3); }

// Calls `f(offset, whole)` for each place in `packet` that gives the peer's streams: the outbound
// count of an INIT or INIT ACK (the whole number), the new streams of a request to add outgoing ones
// (a number added). Stops at the first chunk or parameter that runs past the packet.
template <class F>
void each_stream_count(std::span<const uint8_t> packet, F&& f) {
    for (size_t at = kCommonHeader; at + 4 <= packet.size();) {
        const uint8_t type = packet[at];
        const size_t length = get16(packet, at + 2);
        if (length < 4 || at + length > packet.size()) return;
        if ((type == kInit || type == kInitAck) && length >= 20) {
            f(at + kOutboundStreamsAt, true);
        } else if (type == kReconfig) {
            for (size_t p = at + 4; p + 4 <= at + length;) {
                const size_t plen = get16(packet, p + 2);
                if (plen < 4 || p + plen > at + length) break;
                if (get16(packet, p) == kAddOutgoingStreams && plen >= 12) f(p + kNewStreamsAt, false);
                p += padded(plen);
            }
        }
        at += padded(length);
    }
}

constexpr std::array<uint32_t, 256> kCrcTable = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
        t[i] = c;
    }
    return t;
}();

}  // namespace

uint32_t sctp_checksum(std::span<const uint8_t> packet) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < packet.size(); ++i) {
        const uint8_t b = (i >= kChecksumAt && i < kChecksumAt + 4) ? 0 : packet[i];
        c = kCrcTable[(c ^ b) & 0xFF] ^ (c >> 8);
    }
    return ~c;
}

bool peer_streams_over(std::span<const uint8_t> packet, uint16_t streams) {
    bool over = false;
    each_stream_count(packet, [&](size_t at, bool whole) {
        const uint16_t n = get16(packet, at);
        if (whole ? n > streams : n > 0) over = true;
    });
    return over;
}

bool bound_peer_streams(std::span<uint8_t> packet, uint16_t streams) {
    if (!peer_streams_over(packet, streams)) return false;
    each_stream_count(std::span<const uint8_t>(packet), [&](size_t at, bool whole) {
        put16(packet, at, whole ? std::min(get16(packet, at), streams) : uint16_t(0));
    });
    const uint32_t c = sctp_checksum(packet);
    // Stored least significant byte first, as the stack stores it.
    for (int i = 0; i < 4; ++i) packet[kChecksumAt + i] = uint8_t(c >> (8 * i));
    return true;
}

}  // namespace mirun::rtc
