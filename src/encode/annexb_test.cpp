/*
 * Builds small streams byte by byte and checks unit ranges, access-unit cuts, picture sizes and
 * the marker on them. SPS inputs come from make_sps, which writes named fields through SpsWriter,
 * the counterpart of the parser's bit reader; the two must agree on field order, number coding and
 * escape bytes. AnnexbSplitter is compared with reparse_reference, which searches its whole
 * pending buffer again after each chunk.
 */
#include "encode/annexb.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "base/log.hpp"

namespace mirun::encode {
namespace {

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
Bytes sc4() { return {0, 0, 0, 1}; }
Bytes sc3() { return {0, 0, 1}; }

// Writes an SPS the way an encoder would, with emulation prevention, so parse_sps cases read
// as the fields they set.
class SpsWriter {
public:
    void bit(uint32_t b) {
        // A fresh zero byte is added at each byte boundary, so unused bits of the last byte stay
        // 0.
        if (bits_ % 8 == 0) rbsp_.push_back(0);
        if (b) rbsp_.back() |= 0x80 >> (bits_ % 8);
        ++bits_;
    }
    void bits(uint64_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bit((v >> i) & 1);
    }
    // Writes v + 1 in binary behind as many zeros as it has bits after the first: 4 becomes 5, or
    // 101, and goes out as 00101.
    void ue(uint64_t v) {
        uint64_t x = v + 1;
        int n = 0;
        while ((x >> (n + 1)) != 0) ++n;
        bits(0, n);
        bits(x, n + 1);
    }
    // Positive values take the odd codes and the rest the even ones: 2 becomes 3, and -3 becomes
    // 6.
    void se(int64_t v) { ue(v > 0 ? 2 * v - 1 : -2 * v); }
    // Puts a 03 before any byte of 3 or less that follows two zeros, which unescape_rbsp takes out
    // again. The header 0x67 has type 7, an SPS.
    Bytes nal() const {
        Bytes out = {0, 0, 0, 1, 0x67};
        int zeros = 0;
        for (uint8_t b : rbsp_) {
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    Bytes rbsp_;
    int bits_ = 0;
};

// The defaults describe 80 x 45 macroblocks without cropping, which is 1280x720, so a case sets
// only what differs. `chroma` and `scaling` take effect only with profile 100 or 244.
struct SpsFields {
    uint32_t profile = 66;
    uint32_t level = 31;
    uint32_t sps_id = 0;
    uint32_t chroma = 1;
    bool scaling = false;
    uint32_t poc_type = 2;
    uint32_t width_mbs = 80, height_units = 45;
    bool frame_mbs_only = true;
    bool crop = false;
    uint32_t left = 0, right = 0, top = 0, bottom = 0;
};

// The order and widths must mirror parse_sps_rbsp exactly, since one bit too many or too few
// shifts all later fields.
Bytes make_sps(const SpsFields& f) {
    SpsWriter w;
    w.bits(f.profile, 8);
    w.bits(0, 8);
    w.bits(f.level, 8);
    w.ue(f.sps_id);
    // Of the profiles for which the parser reads these fields, only these two are written here; a
    // case with another one must be added to this test.
    if (f.profile == 100 || f.profile == 244) {
        w.ue(f.chroma);
        if (f.chroma == 3) w.bit(0);
        w.ue(0);
        w.ue(0);
        w.bit(0);
        w.bit(f.scaling);
        if (f.scaling) {
            // Eight lists is what the parser reads unless the chroma format is 3, where it expects
            // twelve.
            for (int i = 0; i < 8; ++i) {
                // Lists 0 and 6 are present, one from the 16-value group and one from the 64-value
                // group.
                w.bit(i == 0 || i == 6);
                if (i == 0)
                    for (int j = 0; j < 16; ++j) w.se(j == 0 ? 8 : 1);
                if (i == 6) w.se(-8);  // next becomes 0: the list stops after one value
            }
        }
    }
    w.ue(0);
    w.ue(f.poc_type);
    if (f.poc_type == 0) w.ue(2);
    if (f.poc_type == 1) {
        w.bit(0);
        w.se(-3);
        w.se(5);
        // This count must match the number of offsets written after it.
        w.ue(3);
        w.se(1);
        w.se(-1);
        w.se(2);
    }
    w.ue(1);
    w.bit(0);
    // Both sizes are stored less one; the parser adds it back.
    w.ue(f.width_mbs - 1);
    w.ue(f.height_units - 1);
    w.bit(f.frame_mbs_only);
    if (!f.frame_mbs_only) w.bit(0);
    w.bit(1);
    w.bit(f.crop);
    if (f.crop) {
        w.ue(f.left);
        w.ue(f.right);
        w.ue(f.top);
        w.ue(f.bottom);
    }
    w.bit(0);  // vui
    w.bit(1);  // stop bit
    return w.nal();
}

using Size = std::optional<std::pair<uint32_t, uint32_t>>;

TEST(Annexb, StartCodesAndNalRanges) {
    EXPECT_EQ(start_code_len(Bytes{9, 0, 0, 1}, 1), 3u);
    // Three zeros alone are no start code, as the 01 has not come.
    EXPECT_EQ(start_code_len(Bytes{9, 0, 0, 0}, 1), std::nullopt);
    EXPECT_EQ(start_code_len(Bytes{0, 0, 0, 1}, 0), 4u);
    // The offset lies beyond the buffer and must give nothing rather than read there.
    EXPECT_EQ(start_code_len(Bytes{0, 0, 1}, 5), std::nullopt);

    // Leading garbage belongs to no unit; mixed 3- and 4-byte start codes.
    Bytes buf = cat({{0xAB}, sc3(), {0x67, 1, 2}, sc4(), {0x68, 3}, sc3(), {0x65, 0x88, 4}});
    auto nals = split_nal_units(buf);
    ASSERT_EQ(nals.size(), 3u);
    // The garbage byte holds offset 0, so the code starts at 1, the header is at 4 and the next
    // code begins at 7.
    EXPECT_EQ(nals[0], (NalRange{1, 4, 7}));
    EXPECT_EQ(nals[1], (NalRange{7, 11, 13}));
    EXPECT_EQ(nals[2], (NalRange{13, 16, 19}));

    // 00 00 00 00 01: the first zero stays in the previous unit, the next code is 4 bytes.
    Bytes zeros = cat({sc3(), {0x41, 0x80}, {0, 0, 0, 0, 1}, {0x41, 0x80}});
    nals = split_nal_units(zeros);
    ASSERT_EQ(nals.size(), 2u);
    // The four zeros lie at offsets 5 to 8: the one at 5 stays with the first unit, the code
    // covers 6 to 9 and the header is at 10.
    EXPECT_EQ(nals[0].end, 6u);
    EXPECT_EQ(nals[1].header, 10u);

    // A start code at the very end has no header and counts as type 0.
    Bytes tail = cat({sc3(), {0x65, 0x88}, sc3()});
    nals = split_nal_units(tail);
    ASSERT_EQ(nals.size(), 2u);
    EXPECT_EQ(nals[1].header, tail.size());
    EXPECT_EQ(nal_type(tail, nals[1]), 0);
    EXPECT_TRUE(split_nal_units(Bytes{1, 2, 3}).empty());
}

TEST(Annexb, AccessUnitBoundaries) {
    Bytes aud = cat({sc4(), {0x09, 0xF0}});
    Bytes sps = cat({sc4(), {0x67, 0x42}});
    Bytes pps = cat({sc4(), {0x68, 0xCE}});
    Bytes idr0 = cat({sc3(), {0x65, 0x88, 1}});
    Bytes idr1 = cat({sc3(), {0x65, 0x4A, 1}});  // first_mb_in_slice 1: same picture
    Bytes sei = cat({sc4(), {0x06, 0x05, 0x00}});
    Bytes p0 = cat({sc3(), {0x41, 0x9A, 2}});
    Bytes buf = cat({aud, sps, pps, idr0, idr1, sei, p0});
    size_t sei_at = aud.size() + sps.size() + pps.size() + idr0.size() + idr1.size();
    // The cut falls at the SEI, the first such unit after a slice. It clears the slice flag, so p0
    // does not cut again although it begins a picture.
    EXPECT_EQ(find_au_starts(buf), (std::vector<size_t>{0, sei_at}));
    auto aus = split_access_units(buf);
    ASSERT_EQ(aus.size(), 2u);
    EXPECT_EQ(aus[1], cat({sei, p0}));
    EXPECT_TRUE(contains_idr(aus[0]));
    EXPECT_FALSE(contains_idr(aus[1]));
    EXPECT_TRUE(has_sps_pps(aus[0]));
    EXPECT_FALSE(has_sps_pps(aus[1]));

    // Two first slices are two pictures; a buffer may begin with a slice.
    Bytes two = cat({p0, p0});
    EXPECT_EQ(find_au_starts(two), (std::vector<size_t>{0, p0.size()}));
    // End of sequence (10) and filler (12) never split.
    Bytes eos = cat({p0, sc3(), {0x0A}, sc3(), {0x0C, 0xFF}});
    EXPECT_EQ(find_au_starts(eos).size(), 1u);
    EXPECT_TRUE(split_access_units(Bytes{}).empty());

    Bytes only = extract_sps_pps(cat({sps, cat({sc3(), {0x68, 0xCE}}), idr0}));
    // Units keep the start codes they came with; the 3-byte one is not widened.
    EXPECT_EQ(only, cat({sps, sc3(), {0x68, 0xCE}}));
    EXPECT_TRUE(extract_sps_pps(idr0).empty());
}

// The splitter must give what a full re-parse of its pending buffer on every push would give.
std::vector<Bytes> reparse_reference(const Bytes& stream, const std::vector<size_t>& cuts) {
    std::vector<Bytes> out;
    Bytes pending;
    size_t pos = 0;
    // Cuts are ascending end offsets of the chunks, not lengths.
    for (size_t cut : cuts) {
        pending.insert(pending.end(), stream.begin() + pos, stream.begin() + cut);
        pos = cut;
        auto starts = find_au_starts(pending);
        if (starts.size() < 2) continue;
        for (size_t i = 0; i + 1 < starts.size(); ++i)
            out.emplace_back(pending.begin() + starts[i], pending.begin() + starts[i + 1]);
        // The last access unit may still grow, so it stays pending from its start code on.
        pending.erase(pending.begin(), pending.begin() + starts.back());
    }
    return out;
}

TEST(AnnexbSplitter, MatchesFullReparseForAnyChunking) {
    // A fixed seed repeats the same streams on each run.
    std::mt19937 rng(7);
    // Includes awkward pieces: a slice with nothing after its header, a bare start code, runs of
    // zeros that merge with the next code, and stray bytes.
    const std::vector<Bytes> pieces = {
        {0, 0, 0, 1, 0x09, 0xF0}, {0, 0, 1, 0x67, 0x42, 0}, {0, 0, 0, 1, 0x68, 0xCE},
        {0, 0, 1, 0x65, 0x88, 0}, {0, 0, 1, 0x65, 0x4A},     {0, 0, 0, 1, 0x06, 5},
        {0, 0, 1, 0x41, 0x9A},    {0, 0, 1, 0x41},           {0, 0, 0, 0},
        {0, 0, 1},                {0xAB, 0xCD},              {0, 0, 1, 0x0C}};
    for (int round = 0; round < 200; ++round) {
        Bytes stream;
        int n = 1 + rng() % 40;
        for (int i = 0; i < n; ++i) {
            const auto& p = pieces[rng() % pieces.size()];
            stream.insert(stream.end(), p.begin(), p.end());
        }
        std::vector<size_t> cuts;
        for (size_t at = 0; at < stream.size();) {
            // Chunks of 1 to 9 bytes can split a start code or part a header from the byte that
            // decides the boundary.
            at = std::min(stream.size(), at + 1 + rng() % 9);
            cuts.push_back(at);
        }
        AnnexbSplitter splitter;
        std::vector<Bytes> got;
        size_t pos = 0;
        for (size_t cut : cuts) {
            for (auto& au : splitter.push(ByteView(stream).subspan(pos, cut - pos))) got.push_back(au);
            pos = cut;
        }
        // The reference has no cap, which makes no difference here: 40 pieces of at most 6 bytes
        // stay far below the default one.
        ASSERT_EQ(got, reparse_reference(stream, cuts)) << "round " << round;
    }
}

TEST(AnnexbSplitter, RefusesPendingDataPastItsCap) {
    base::log::Capture logs;
    AnnexbSplitter splitter(64);
    // 3 + 2 + 40 = 45 bytes fit under the cap of 64; the next 40 would make 85.
    Bytes fragment = cat({sc3(), {0x41, 0x9A}, Bytes(40, 0x55)});
    EXPECT_TRUE(splitter.push(fragment).empty());
    EXPECT_TRUE(splitter.push(Bytes(40, 0x55)).empty());  // would exceed 64 bytes
    EXPECT_EQ(splitter.pending(), 0u);
    EXPECT_TRUE(logs.contains("（細工疑い）"));
    // It recovers at the next start code.
    Bytes au = cat({sc3(), {0x41, 0x9A, 1}});
    // Nothing comes out yet, because an access unit is complete only when the next one begins.
    EXPECT_TRUE(splitter.push(au).empty());
    auto out = splitter.push(au);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], au);
}

TEST(ParseSps, Cases) {
    auto with = [](auto edit) {
        SpsFields f;
        edit(f);
        return make_sps(f);
    };
    struct Case {
        std::string name;
        Bytes sps;
        Size want;
    };
    Bytes full1080 = with([](SpsFields& f) {
        f.width_mbs = 120;
        f.height_units = 68;
        f.crop = true;
        // 68 rows give 1088 lines, and 4 crop steps of 2 lines remove 8.
        f.bottom = 4;
    });
    std::vector<Case> cases = {
        {"720p", with([](SpsFields&) {}), Size{{1280, 720}}},
        {"1080p crop bottom 4", full1080, Size{{1920, 1080}}},
        {"640x360 crop", with([](SpsFields& f) {
             f.width_mbs = 40;
             // 23 * 16 = 368 lines, less 8 for the crop, leaves 360.
             f.height_units = 23;
             f.crop = true;
             f.bottom = 4;
         }), Size{{640, 360}}},
        {"left and right crop", with([](SpsFields& f) {
             f.crop = true;
             f.left = 4;
             // Both sides add up before scaling: (4 + 4) * 2 = 16 columns off 1280.
             f.right = 4;
         }), Size{{1264, 720}}},
        {"crop equals coded height", with([](SpsFields& f) {
             f.crop = true;
             // 360 steps of 2 lines remove all 720, and an empty picture is refused.
             f.bottom = 360;
         }), std::nullopt},
        {"high profile with scaling lists", with([](SpsFields& f) {
             f.profile = 100;
             f.scaling = true;
             f.poc_type = 0;
         }), Size{{1280, 720}}},
        {"high 4:2:2 crop unit", with([](SpsFields& f) {
             f.profile = 100;
             // With 4:2:2 a vertical step is one line, so only 4 lines go.
             f.chroma = 2;
             f.crop = true;
             f.bottom = 4;
         }), Size{{1280, 716}}},
        {"4:4:4 crop unit 1", with([](SpsFields& f) {
             f.profile = 244;
             f.chroma = 3;
             f.crop = true;
             // With 4:4:4 a step is one pixel, which allows the odd width 1277.
             f.right = 3;
         }), Size{{1277, 720}}},
        {"interlaced doubles height", with([](SpsFields& f) {
             f.frame_mbs_only = false;
             f.height_units = 17;
             f.poc_type = 1;
             f.crop = true;
             // 17 units of 32 lines make 544; a crop step is 4 lines here, so 2 steps leave 536.
             f.bottom = 2;
         }), Size{{1280, 536}}},
        {"7680x4320 is the limit", with([](SpsFields& f) {
             f.width_mbs = 480;
             f.height_units = 270;
         }), Size{{7680, 4320}}},
        {"8192x4320 is too wide", with([](SpsFields& f) {
             f.width_mbs = 512;
             f.height_units = 270;
         }), std::nullopt},
        {"taller than 4320", with([](SpsFields& f) { f.height_units = 271; }), std::nullopt},
        {"no SPS", cat({sc4(), {0x68, 0xCE}}), std::nullopt},
        {"start code at the end", cat({sc4(), {0x68, 0xCE}, sc4()}), std::nullopt},
        // Truncated: every missing bit reads 0, so the sizes fall to one macroblock pair.
        {"truncated after the header", Bytes{0, 0, 0, 1, 0x67, 66, 0, 31}, Size{{16, 32}}},
        {"empty SPS", Bytes{0, 0, 0, 1, 0x67}, Size{{16, 32}}},
    };
    // In the truncated cases frame_mbs_only also reads as 0, which doubles the single macroblock
    // row to 32 lines.
    for (const auto& c : cases) EXPECT_EQ(parse_sps(c.sps), c.want) << c.name;

    // Only the first SPS counts; a second one is not looked at.
    EXPECT_EQ(parse_sps(cat({full1080, with([](SpsFields&) {})})), Size({1920, 1080}));
    // A huge pic_order_cnt cycle count in a short unit ends at the data's end rather than looping.
    SpsWriter w;
    w.bits(66, 8);
    w.bits(0, 16);
    w.ue(0);
    w.ue(0);
    w.ue(1);
    w.bit(0);
    w.se(0);
    w.se(0);
    // The largest value ue() can return, coded with 31 zeros; one more zero would make the reader
    // return 0 and the loop would not be tried.
    w.ue(0xFFFFFFFE);
    EXPECT_TRUE(parse_sps(w.nal()).has_value());
}

TEST(ParseSps, EmulationPreventionBytesAreRemoved) {
    // Level 0 and a large id make the RBSP read 42 00 00 02 ..., which travels as 00 00 03 02.
    SpsFields f;
    f.level = 0;
    // 63 is coded as 0000001000000, so the eight bits after the level byte are 02.
    f.sps_id = 63;
    Bytes sps = make_sps(f);
    Bytes escaped = {0x67, 66, 0, 0, 3, 2};
    // Confirms first that the writer really inserted the 03; without it the size check would say
    // nothing about unescaping.
    ASSERT_NE(std::search(sps.begin(), sps.end(), escaped.begin(), escaped.end()), sps.end());
    EXPECT_EQ(parse_sps(sps), Size({1280, 720}));
}

TEST(AlphaPack, InsertAndDetect) {
    Bytes sps = cat({sc4(), {0x67, 0x42, 0x00}});
    Bytes pps = cat({sc4(), {0x68, 0xCE}});
    Bytes idr = cat({sc3(), {0x65, 0x88, 7}});
    Bytes au = cat({sps, pps, idr});
    Bytes marked = insert_alpha_pack_sei(au);
    Bytes marker(ALPHA_PACK_SEI.begin(), ALPHA_PACK_SEI.end());
    // The marker stands directly before the slice, behind the parameter sets.
    EXPECT_EQ(marked, cat({sps, pps, marker, idr}));
    EXPECT_TRUE(has_alpha_pack_sei(marked));
    EXPECT_FALSE(has_alpha_pack_sei(au));
    EXPECT_EQ(insert_alpha_pack_sei(marked), marked);  // never twice
    Bytes no_slice = cat({sps, pps});
    EXPECT_EQ(insert_alpha_pack_sei(no_slice), no_slice);

    Bytes wrong_size = marker;
    // Index 6 is the payload size, 0x11 in the marker, so a matching tag with another size is
    // refused.
    wrong_size[6] = 0x12;
    EXPECT_FALSE(has_alpha_pack_sei(wrong_size));
    Bytes wrong_case = marker;
    wrong_case[7] = 'm';
    EXPECT_FALSE(has_alpha_pack_sei(wrong_case));
    // Without the closing byte exactly the 19 compared bytes remain after the header; cutting one
    // more leaves 18, which is too short.
    Bytes no_trailer(marker.begin(), marker.end() - 1);  // the closing 80 is not examined
    EXPECT_TRUE(has_alpha_pack_sei(no_trailer));
    Bytes short_unit(marker.begin(), marker.end() - 2);
    EXPECT_FALSE(has_alpha_pack_sei(short_unit));
    // Behind another SEI message in the same unit it is not found.
    Bytes behind = cat({sc4(), {0x06, 0x01, 0x01, 0x00}, Bytes(marker.begin() + 5, marker.end())});
    EXPECT_FALSE(has_alpha_pack_sei(behind));
}

}  // namespace
}  // namespace mirun::encode
