/*
 * Finds NAL units by their start codes and derives access units, parameter sets and the marker
 * position from those ranges. The whole-buffer functions keep no state and split the buffer anew
 * on each call. AnnexbSplitter does the same work piece by piece and shares au_boundary with
 * find_au_starts, so both cut at the same places; a change to how start codes are found must be
 * made in next_start_code and in scan alike. The picture size takes a separate path: unescape_rbsp
 * strips the escape bytes, then parse_sps_rbsp reads the fields through BitReader.
 */
#include "encode/annexb.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/log.hpp"

namespace mirun::encode {
namespace {

constexpr const char* kTarget = "mirun_encode::codec";

// In H.264, types 1 to 5 carry coded slice data, 5 being an IDR slice.
bool is_vcl(uint8_t type) { return type >= 1 && type <= 5; }

// Next start code at or after `from`; the 4-byte form wins where both match.
std::optional<std::pair<size_t, size_t>> next_start_code(ByteView buf, size_t from) {
    // Written as p + 3 <= size because size - 3 would wrap around for buffers shorter than three
    // bytes.
    for (size_t p = from; p + 3 <= buf.size(); ++p) {
        if (buf[p] != 0 || buf[p + 1] != 0) continue;
        if (auto len = start_code_len(buf, p)) return std::pair{p, *len};
    }
    return std::nullopt;
}

// RBSP bits, most significant first; bits past the end read as 0.
class BitReader {
public:
    explicit BitReader(const Bytes& data, size_t bit = 0) : data_(data), bit_(bit) {}
    bool past_end() const { return bit_ >= data_.size() * 8; }
    uint32_t bit() {
        uint32_t v = 0;
        if (bit_ < data_.size() * 8) v = (data_[bit_ / 8] >> (7 - bit_ % 8)) & 1u;
        // The position advances past the end too, which is how past_end() can tell that the data
        // ran out.
        ++bit_;
        return v;
    }
    uint64_t bits(unsigned n) {
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v = (v << 1) | bit();
        return v;
    }
    void skip(size_t n) { bit_ += n; }
    // Reads an unsigned Exp-Golomb value: count the zeros, consume the 1, then read as many bits
    // as there were zeros. For 00101 that is two zeros and the bits 01, so 4 - 1 + 1 = 4.
    uint32_t ue() {
        unsigned zeros = 0;
        while (zeros < 32 && bit() == 0) ++zeros;
        // Reached after 32 zeros, as when reading past the end; the result is then 0. With 31
        // zeros the largest value is 2^32 - 2, which still fits the return type.
        if (zeros == 32) {
            skip(1);
            return 0;
        }
        return static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + bits(zeros));
    }
    int64_t se() {
        int64_t k = ue();
        // Maps 1, 2, 3, 4 to 1, -1, 2, -2.
        return (k % 2 == 1) ? (k + 1) / 2 : -(k / 2);
    }

private:
    const Bytes& data_;
    size_t bit_;
};

// A wrapped sum is smaller than its operands. Clamping keeps a huge crop or size from coming round
// as a small, plausible one.
uint32_t sat_add(uint32_t a, uint32_t b) {
    uint32_t r = a + b;
    return r < a ? std::numeric_limits<uint32_t>::max() : r;
}
uint32_t sat_mul(uint32_t a, uint32_t b) {
    uint64_t r = uint64_t{a} * b;
    return r > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                    : static_cast<uint32_t>(r);
}

Bytes unescape_rbsp(ByteView unit) {
    Bytes out;
    out.reserve(unit.size());
    size_t zeros = 0;
    for (size_t i = 0; i < unit.size(); ++i) {
        uint8_t b = unit[i];
        // Drops the escape byte, so 00 00 03 02 becomes 00 00 02. A 03 that ends the unit or is
        // followed by a byte above 03 stays as data.
        if (b == 0x03 && zeros >= 2 && i + 1 < unit.size() && unit[i + 1] <= 0x03) {
            zeros = 0;
            continue;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    return out;
}

// Only moves the reader past the list; the values are discarded. A `next` of 0 ends the coded
// deltas early, so the count read can be below `size`.
void skip_scaling_list(BitReader& r, int size) {
    int64_t last = 8, next = 8;
    for (int j = 0; j < size && next != 0; ++j) {
        int64_t delta = r.se();
        // The remainder of a negative number is negative in C++, hence the second step: last 8 and
        // delta -300 give -36, then 220.
        next = ((last + delta + 256) % 256 + 256) % 256;
        if (next != 0) last = next;
    }
}

// The fields have no fixed offsets, so each one ahead of the size must be consumed at its exact
// width even when its value is unused. Yields nothing when cropping leaves no picture or the
// result exceeds 7680x4320.
std::optional<std::pair<uint32_t, uint32_t>> parse_sps_rbsp(const Bytes& rbsp) {
    uint32_t profile_idc = rbsp.empty() ? 0 : rbsp[0];
    BitReader r(rbsp, 8);
    r.skip(16);  // constraint flags, level_idc
    r.ue();      // seq_parameter_set_id
    uint32_t chroma_format_idc = 1;
    static constexpr uint32_t kHighProfiles[] = {44, 83, 86, 100, 110, 118, 122, 128, 134, 135, 138, 139, 244};
    // Only these profiles carry the chroma format and scaling lists; for the others the format
    // stays at 1, which is 4:2:0.
    if (std::ranges::find(kHighProfiles, profile_idc) != std::end(kHighProfiles)) {
        chroma_format_idc = r.ue();
        if (chroma_format_idc == 3) r.bit();
        r.ue();
        r.ue();
        r.bit();
        if (r.bit()) {
            int lists = chroma_format_idc == 3 ? 12 : 8;
            for (int i = 0; i < lists; ++i)
                if (r.bit()) skip_scaling_list(r, i < 6 ? 16 : 64);
        }
    }
    r.ue();  // log2_max_frame_num_minus4
    uint32_t poc_type = r.ue();
    if (poc_type == 0) {
        r.ue();
    } else if (poc_type == 1) {
        r.bit();
        r.se();
        r.se();
        uint32_t cycle = r.ue();
        // Past the end every value reads as 0, so a huge count from a hostile unit can stop there.
        for (uint32_t i = 0; i < cycle && !r.past_end(); ++i) r.se();
    }
    r.ue();  // max_num_ref_frames
    r.bit();
    uint32_t width_mbs = sat_add(r.ue(), 1);
    uint32_t height_units = sat_add(r.ue(), 1);
    uint32_t frame_mbs_only = r.bit();
    if (!frame_mbs_only) r.bit();
    r.bit();
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
    if (r.bit()) {
        left = r.ue();
        right = r.ue();
        top = r.ue();
        bottom = r.ue();
    }
    // Without frame_mbs_only a height unit spans two macroblock rows, so 17 units give 17 * 32 =
    // 544 lines.
    uint32_t factor = 2 - frame_mbs_only;
    uint32_t coded_w = sat_mul(16, width_mbs);
    uint32_t coded_h = sat_mul(sat_mul(16, factor), height_units);
    // Crop offsets count in chroma-sized steps. For 4:2:0 progressive video both units are 2, so
    // 1088 coded lines with a bottom crop of 4 give 1088 - 8 = 1080. For 4:2:2 only the horizontal
    // unit doubles.
    uint32_t unit_x = 1, unit_y = factor;
    if (chroma_format_idc == 1) {
        unit_x = 2;
        unit_y = 2 * factor;
    } else if (chroma_format_idc == 2) {
        unit_x = 2;
    }
    uint32_t crop_x = sat_mul(unit_x, sat_add(left, right));
    uint32_t crop_y = sat_mul(unit_y, sat_add(top, bottom));
    uint32_t w = crop_x > coded_w ? 0 : coded_w - crop_x;
    uint32_t h = crop_y > coded_h ? 0 : coded_h - crop_y;
    if (h > 4320 || w > 7680 || crop_x >= coded_w || crop_y >= coded_h) return std::nullopt;
    return std::pair{w, h};
}

}  // namespace

std::optional<size_t> start_code_len(ByteView buf, size_t offset) {
    // Keeps the subtraction below from wrapping around; an offset equal to the size just leaves
    // zero bytes.
    if (offset > buf.size()) return std::nullopt;
    size_t left = buf.size() - offset;
    const uint8_t* p = buf.data() + offset;
    if (left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (left >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return std::nullopt;
}

// Bytes before the first start code belong to no unit. From there on each range ends where the
// next begins, so copying ranges loses nothing, and surplus zeros before a start code stay with
// the earlier unit.
std::vector<NalRange> split_nal_units(ByteView buf) {
    std::vector<NalRange> out;
    auto first = next_start_code(buf, 0);
    if (!first) return out;
    auto [s, len] = *first;
    while (s < buf.size()) {
        auto next = next_start_code(buf, s + len);
        size_t end = next ? next->first : buf.size();
        out.push_back({s, s + len, end});
        if (!next) break;
        s = next->first;
        len = next->second;
    }
    return out;
}

uint8_t nal_type(ByteView buf, const NalRange& nal) {
    return nal.header < buf.size() ? buf[nal.header] & 0x1F : 0;
}

bool contains_idr(ByteView buf) {
    for (const auto& n : split_nal_units(buf))
        if (nal_type(buf, n) == 5) return true;
    return false;
}

bool has_sps_pps(ByteView buf) {
    for (const auto& n : split_nal_units(buf)) {
        uint8_t t = nal_type(buf, n);
        // Either one is enough: a buffer with a PPS but no SPS also gives true.
        if (t == 7 || t == 8) return true;
    }
    return false;
}

// Gives the offset of the start code, not of the header, so bytes inserted there land in front of
// the whole unit.
std::optional<size_t> first_vcl_offset(ByteView buf) {
    for (const auto& n : split_nal_units(buf))
        if (is_vcl(nal_type(buf, n))) return n.start;
    return std::nullopt;
}

namespace {
// The access-unit rule for one unit, given whether a slice was seen since the last boundary.
bool au_boundary(ByteView buf, const NalRange& n, bool seen_vcl) {
    if (!seen_vcl || n.header >= buf.size()) return false;
    uint8_t t = buf[n.header] & 0x1F;
    // A slice header begins with first_mb_in_slice in Exp-Golomb form, where 0 is a single 1 bit.
    // A set top bit therefore means the slice begins a picture: 0x88 does, 0x4A does not.
    if (is_vcl(t)) return n.header + 1 < n.end && (buf[n.header + 1] & 0x80) != 0;
    // SEI, SPS, PPS and access unit delimiter open the next access unit once a slice has gone
    // before.
    return t >= 6 && t <= 9;
}
}  // namespace

std::vector<size_t> find_au_starts(ByteView buf) {
    std::vector<size_t> starts;
    bool seen_vcl = false;
    for (const auto& n : split_nal_units(buf)) {
        bool boundary = au_boundary(buf, n, seen_vcl);
        if (starts.empty() || boundary) starts.push_back(n.start);
        // The flag is cleared before the unit's own type is looked at: a slice that begins a
        // picture is both a boundary and a slice, and must leave it set.
        if (boundary) seen_vcl = false;
        if (is_vcl(nal_type(buf, n))) seen_vcl = true;
    }
    return starts;
}

std::vector<Bytes> split_access_units(ByteView buf) {
    std::vector<Bytes> out;
    auto starts = find_au_starts(buf);
    for (size_t i = 0; i < starts.size(); ++i) {
        size_t end = i + 1 < starts.size() ? starts[i + 1] : buf.size();
        out.emplace_back(buf.begin() + starts[i], buf.begin() + end);
    }
    return out;
}

Bytes extract_sps_pps(ByteView buf) {
    Bytes out;
    for (const auto& n : split_nal_units(buf)) {
        uint8_t t = nal_type(buf, n);
        if (t == 7 || t == 8) out.insert(out.end(), buf.begin() + n.start, buf.begin() + n.end);
    }
    return out;
}

std::optional<std::pair<uint32_t, uint32_t>> parse_sps(ByteView buf) {
    for (const auto& n : split_nal_units(buf)) {
        // A start code at the very end has no header; the check also keeps the length below from
        // wrapping around.
        if (n.header >= buf.size()) return std::nullopt;
        if ((buf[n.header] & 0x1F) != 7) continue;
        return parse_sps_rbsp(unescape_rbsp(buf.subspan(n.header + 1, n.end - n.header - 1)));
    }
    return std::nullopt;
}

bool has_alpha_pack_sei(ByteView buf) {
    constexpr size_t kLen = 19;  // payload type, size, tag, data byte
    for (const auto& n : split_nal_units(buf)) {
        // The type test must come first: a unit without a header has type 0, so the unsigned
        // subtraction is not reached for it.
        if (nal_type(buf, n) != 6 || n.end - n.header - 1 < kLen) continue;
        // The + 5 skips the marker's own start code and header byte. The 19 bytes compared leave
        // out the closing 0x80.
        if (std::memcmp(buf.data() + n.header + 1, ALPHA_PACK_SEI.data() + 5, kLen) == 0) return true;
    }
    return false;
}

// The marker goes in front of the first slice, since an SEI after a slice would start a new access
// unit. A buffer that has the marker already, or has no slice, is returned unchanged.
Bytes insert_alpha_pack_sei(ByteView buf) {
    if (has_alpha_pack_sei(buf)) return Bytes(buf.begin(), buf.end());
    auto at = first_vcl_offset(buf);
    if (!at) return Bytes(buf.begin(), buf.end());
    Bytes out;
    out.reserve(buf.size() + ALPHA_PACK_SEI.size());
    out.insert(out.end(), buf.begin(), buf.begin() + *at);
    out.insert(out.end(), ALPHA_PACK_SEI.begin(), ALPHA_PACK_SEI.end());
    out.insert(out.end(), buf.begin() + *at, buf.end());
    return out;
}

// --- AnnexbSplitter ---

void AnnexbSplitter::reset_scan() {
    open_.reset();
    search_ = 0;
    starts_.clear();
    seen_vcl_ = false;
}

bool AnnexbSplitter::is_boundary(const NalRange& nal, bool seen_vcl) const {
    return au_boundary(buf_, nal, seen_vcl);
}

// A start-code test at offset p is final once four bytes follow it, or once the 3-byte form
// matches (the 4-byte form then cannot); the search stops short of undecided offsets.
void AnnexbSplitter::scan() {
    const size_t n = buf_.size();
    auto find_from = [&](size_t from) -> std::optional<std::pair<size_t, size_t>> {
        size_t p = from;
        for (; p + 4 <= n; ++p) {
            if (buf_[p] != 0 || buf_[p + 1] != 0) continue;
            if (auto len = start_code_len(buf_, p)) return std::pair{p, *len};
        }
        if (p + 3 <= n && start_code_len(buf_, p) == 3) return std::pair{p, size_t{3}};
        // Resuming here lets a code split between pushes be found: if the buffer ends in 00 00 00,
        // an 01 arriving next completes the 4-byte form at p.
        search_ = p;
        return std::nullopt;
    };
    if (!open_) {
        auto first = find_from(search_);
        if (!first) return;
        open_ = NalRange{first->first, first->first + first->second, n};
        search_ = open_->header;
    }
    while (auto next = find_from(search_)) {
        // A unit is recorded only once the next start code closes it, because the boundary test
        // may need the byte after its header.
        NalRange done{open_->start, open_->header, next->first};
        bool boundary = is_boundary(done, seen_vcl_);
        if (starts_.empty() || boundary) starts_.push_back(done.start);
        if (boundary) seen_vcl_ = false;
        if (is_vcl(nal_type(buf_, done))) seen_vcl_ = true;
        open_ = NalRange{next->first, next->first + next->second, n};
        search_ = open_->header;
    }
    // The open unit is taken to reach the end of the data so far, which lets push() test it as it
    // stands.
    open_->end = n;
}

std::vector<Bytes> AnnexbSplitter::push(ByteView bytes) {
    std::vector<Bytes> out;
    // Checked before appending, so the new bytes are dropped along with the pending ones.
    if (buf_.size() + bytes.size() > cap_) {
        base::log::warn(kTarget,
                        "AnnexbSplitter: 未完了のデータが上限 {} バイトを超えたため破棄します（細工疑い）",
                        cap_);
        buf_.clear();
        reset_scan();
        return out;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    scan();
    if (!open_) return out;
    // A copy, because the verdict on the open unit is provisional: a lone 65 is no boundary, but
    // becomes one when 88 follows.
    std::vector<size_t> starts = starts_;
    bool open_starts = starts.empty() || is_boundary(*open_, seen_vcl_);
    if (open_starts) starts.push_back(open_->start);
    if (starts.size() < 2) return out;
    for (size_t i = 0; i + 1 < starts.size(); ++i)
        out.emplace_back(buf_.begin() + starts[i], buf_.begin() + starts[i + 1]);
    const size_t cut = starts.back();
    buf_.erase(buf_.begin(), buf_.begin() + cut);
    open_->start -= cut;
    open_->header -= cut;
    open_->end -= cut;
    // Cannot wrap: the search resumes at or after the open unit's header, and the cut lies at or
    // before that unit's start.
    search_ -= cut;
    if (open_starts) {
        // The open unit now begins the buffer: a fresh parse would take it as the first start.
        starts_.clear();
        seen_vcl_ = false;
    } else {
        // The last start is a closed unit that now sits at offset 0. seen_vcl_ stays, as it
        // describes the units from there on.
        starts_.assign(1, 0);
    }
    return out;
}

}  // namespace mirun::encode
