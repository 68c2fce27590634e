/*
 * Checks the stream bound on packets assembled byte by byte, so no SCTP stack is needed. The
 * helpers append to a vector in network byte order: header comes first, then the chunks, and
 * sealed last, since the checksum covers the chunks. The tests read fields back at fixed offsets,
 * which depend on the sizes the helpers write.
 */
#include "rtc/sctp_streams.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace mirun::rtc;

namespace sctp_packets {

using Packet = std::vector<uint8_t>;

void put16(Packet& b, uint16_t v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void put32(Packet& b, uint32_t v) {
    put16(b, uint16_t(v >> 16));
    put16(b, uint16_t(v));
}
uint16_t at16(const Packet& b, size_t at) { return uint16_t(b[at] << 8 | b[at + 1]); }

Packet header() {
    Packet b;
    put16(b, 5000);
    put16(b, 5000);
    put32(b, 0x01020304);  // verification tag
    put32(b, 0);           // checksum
    return b;
}

// An INIT (1) or INIT ACK (2) with a parameter after its fixed part.
void init_chunk(Packet& b, uint8_t type, uint16_t outbound, uint16_t inbound) {
    b.push_back(type);
    b.push_back(0);
    // 20 bytes of fixed part and 4 of parameter. As the first chunk of a packet it starts at 12,
    // which puts outbound at 24 and inbound at 26.
    put16(b, 24);
    put32(b, 0xCAFEF00D);  // initiate tag
    put32(b, 1 << 20);     // window
    put16(b, outbound);
    put16(b, inbound);
    put32(b, 42);          // initial TSN
    put16(b, 0x8000);      // a parameter: ECN capable
    put16(b, 4);
}

// A reconfiguration with a request to add outgoing streams and one to add incoming streams.
void reconfig_chunk(Packet& b, uint16_t add_outgoing, uint16_t add_incoming) {
    b.push_back(130);
    b.push_back(0);
    // 4 bytes of chunk header and two requests of 12; each request holds its number of streams 8
    // bytes in.
    put16(b, 28);
    for (auto [type, n] : {std::pair<uint16_t, uint16_t>{17, add_outgoing}, {18, add_incoming}}) {
        put16(b, type);
        put16(b, 12);
        put32(b, 7);  // request sequence
        put16(b, n);
        put16(b, 0);
    }
}

void data_chunk(Packet& b, uint16_t stream) {
    b.push_back(0);
    b.push_back(3);
    // 16 bytes of header and 3 of payload. The padding byte isn't counted, so a walk to the next
    // chunk has to round 19 up to 20.
    put16(b, 19);
    put32(b, 43);  // TSN
    put16(b, stream);
    put16(b, 0);
    put32(b, 51);  // a string
    b.insert(b.end(), {'r', 'a', 'w'});
    b.push_back(0);  // padding
}

Packet sealed(Packet b) {
    // Works whatever the field holds, because sctp_checksum reads it as zero.
    const uint32_t c = sctp_checksum(b);
    for (int i = 0; i < 4; ++i) b[8 + i] = uint8_t(c >> (8 * i));
    return b;
}

bool checksum_holds(const Packet& b) {
    const uint32_t c = sctp_checksum(b);
    return b[8] == uint8_t(c) && b[9] == uint8_t(c >> 8) && b[10] == uint8_t(c >> 16) && b[11] == uint8_t(c >> 24);
}

}  // namespace sctp_packets

using namespace sctp_packets;

TEST(SctpStreams, TheChecksumIsCrc32cWithItsOwnFieldAsZero) {
    EXPECT_EQ(sctp_checksum(Packet(32, 0x00)), 0x8A9136AAu);  // RFC 3720's vector
    Packet some;
    for (int i = 0; i < 32; ++i) some.push_back(uint8_t(i * 7));
    Packet other = some;
    other[8] = other[9] = other[10] = other[11] = 0xEE;
    EXPECT_EQ(sctp_checksum(some), sctp_checksum(other));
    // Byte 12 is the first one after the field, so this catches a skipped range that runs too
    // long.
    other[12] ^= 1;
    EXPECT_NE(sctp_checksum(some), sctp_checksum(other));
}

TEST(SctpStreams, APeerIsHeldToTheStreamsOfTheChannels) {
    struct Case {
        const char* what;
        Packet packet;
        bool changed;
        std::vector<std::pair<size_t, uint16_t>> after;  // offset, value
    };
    const auto with = [](auto... parts) {
        Packet b = header();
        (parts(b), ...);
        return sealed(b);
    };
    const Case cases[] = {
        {"an INIT announcing 65,535 streams", with([](Packet& b) { init_chunk(b, 1, 65535, 65535); }), true,
         {{24, 2}, {26, 65535}}},
        {"an INIT ACK announcing 1,024", with([](Packet& b) { init_chunk(b, 2, 1024, 2048); }), true, {{24, 2}, {26, 2048}}},
        {"an INIT within the bound", with([](Packet& b) { init_chunk(b, 1, 2, 2048); }), false, {{24, 2}}},
        {"an INIT of one stream", with([](Packet& b) { init_chunk(b, 1, 1, 2048); }), false, {{24, 1}}},
        {"a request to add outgoing streams after data", with([](Packet& b) { data_chunk(b, 0); }, [](Packet& b) {
             // The data chunk takes bytes 12 to 31, so this one starts at 32, with the outgoing
             // number at 44 and the incoming one at 56.
             reconfig_chunk(b, 100, 100);
         }),
         true, {{12 + 20 + 12, 0}, {12 + 20 + 16 + 8, 100}}},
        {"a request to add only incoming streams", with([](Packet& b) { reconfig_chunk(b, 0, 100); }), false,
         {{12 + 16 + 8, 100}}},
        {"data on a stream of its own", with([](Packet& b) { data_chunk(b, 700); }), false, {{12 + 8, 700}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Packet p = c.packet;
        EXPECT_EQ(peer_streams_over(p, 2), c.changed);
        EXPECT_EQ(bound_peer_streams(p, 2), c.changed);
        for (auto [at, v] : c.after) EXPECT_EQ(at16(p, at), v) << "at " << at;
        EXPECT_TRUE(checksum_holds(p));
        for (size_t i = 0; i < p.size(); ++i) {
            // Apart from the checksum and the offsets listed in after, whose values were compared
            // above, each byte must equal the original.
            bool told = i >= 8 && i < 12;
            for (auto [at, v] : c.after) told |= i == at || i == at + 1;
            if (!told) EXPECT_EQ(p[i], c.packet[i]) << "byte " << i;
        }
        EXPECT_FALSE(peer_streams_over(p, 2)) << "a bounded packet is within the bound";
    }
}

TEST(SctpStreams, APacketCutShortIsLeftToTheAssociation) {
    Packet b = header();
    init_chunk(b, 1, 65535, 65535);
    b = sealed(b);
    // With 0, 11 or 12 bytes there is no chunk header to read. At 20 and 35 the header is there,
    // but its length of 24 would end at 36, so even a stream count that is fully present is left
    // alone.
    for (size_t n : {size_t(0), size_t(11), size_t(12), size_t(20), b.size() - 1}) {
        Packet cut(b.begin(), b.begin() + n);
        const Packet before = cut;
        EXPECT_FALSE(bound_peer_streams(cut, 2)) << n << " bytes";
        EXPECT_EQ(cut, before);
    }
}
