#pragma once
// Byte-level work on H.264 Annex-B streams: NAL units, access units, the SPS picture size and
// the AlphaPack marker. Everything here is a pure function of its input; malformed input gives
// fewer units, an empty result, false or nothing, never an error.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace mirun::encode {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// One NAL unit inside a buffer: `start` is its start code, `header` its header byte (may equal the
// buffer length for a start code at the very end), `end` the next start code or the buffer length.
struct NalRange {
    size_t start = 0;
    size_t header = 0;
    size_t end = 0;
    bool operator==(const NalRange&) const = default;
};

// Start code, SEI header, user_data_unregistered of 17 bytes: the 16-byte tag and one data byte.
inline constexpr std::array<uint8_t, 25> ALPHA_PACK_SEI = {
    0x00, 0x00, 0x00, 0x01, 0x06, 0x05, 0x11, 'M', 'i', 'r', 'u', 'n', '-',
    'A',  'l',  'p',  'h',  'a',  'P',  'a',  'c', 'k', '1', 0x01, 0x80};

std::optional<size_t> start_code_len(ByteView buf, size_t offset);
std::vector<NalRange> split_nal_units(ByteView buf);
// Type of the unit (header byte & 0x1F); 0 when the header lies past the buffer.
uint8_t nal_type(ByteView buf, const NalRange& nal);
bool contains_idr(ByteView buf);
bool has_sps_pps(ByteView buf);
std::optional<size_t> first_vcl_offset(ByteView buf);
std::vector<size_t> find_au_starts(ByteView buf);
std::vector<Bytes> split_access_units(ByteView buf);
Bytes extract_sps_pps(ByteView buf);
// Displayed (cropped) size from the first SPS of the buffer.
std::optional<std::pair<uint32_t, uint32_t>> parse_sps(ByteView buf);
bool has_alpha_pack_sei(ByteView buf);
Bytes insert_alpha_pack_sei(ByteView buf);

// Splits a continuous byte stream into access units as bytes arrive. An access unit is handed out
// once the first NAL unit of the next one has arrived; there is no flush.
// The result equals re-running find_au_starts over the whole pending buffer on every push, but the
// scan resumes where the previous push stopped, so the cost is linear in the input.
class AnnexbSplitter {
public:
    // Bytes pending beyond this mean a unit that never ends: the buffer is dropped.
    static constexpr size_t kDefaultCap = 16u << 20;
    explicit AnnexbSplitter(size_t cap = kDefaultCap) : cap_(cap) {}

    std::vector<Bytes> push(ByteView bytes);
    size_t pending() const { return buf_.size(); }

private:
    void reset_scan();
    void scan();
    // Classifies a complete or open unit for the access-unit rule; returns whether it starts one.
    bool is_boundary(const NalRange& nal, bool seen_vcl) const;

    size_t cap_;
    Bytes buf_;
    // Scan state over buf_: the open (last) unit, where the next start-code search resumes, the
    // access-unit starts of complete units and the VCL flag after them.
    std::optional<NalRange> open_;
    size_t search_ = 0;
    std::vector<size_t> starts_;
    bool seen_vcl_ = false;
};

}  // namespace mirun::encode
