#pragma once
// How many streams a peer may send on, set in the peer's own SCTP packets before the association
// reads them. The stack gives every stream a peer sends on, opened as a channel or not, a
// receiving thread and a channel of its own until the connection ends; an association that
// believes the peer has only the streams the program's channels use refuses data on any other
// (it acknowledges it, answers with an error and drops it), so nothing is made for it. No WebRTC
// stack here: packets are bytes.
#include <cstdint>
#include <span>

namespace mirun::rtc {

// Whether `packet` (a whole SCTP packet from the peer) announces more than `streams` outgoing
// streams in its INIT or INIT ACK, or asks to add outgoing streams in a reconfiguration.
bool peer_streams_over(std::span<const uint8_t> packet, uint16_t streams);

// Lowers what `packet` announces to `streams` and what it asks to add to none, and fixes its
// checksum; returns whether anything changed. A packet cut short is left as it is: the
// association drops it.
bool bound_peer_streams(std::span<uint8_t> packet, uint16_t streams);

// The checksum of an SCTP packet (CRC-32C), as it is stored in the packet's common header.
uint32_t sctp_checksum(std::span<const uint8_t> packet);

}  // namespace mirun::rtc
