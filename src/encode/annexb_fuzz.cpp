// Feeds arbitrary bytes through every Annex-B and SPS parser, whole and in pieces.
#include <cstddef>
#include <cstdint>

#include "encode/annexb.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace mirun::encode;
    ByteView buf(data, size);
    (void)parse_sps(buf);
    (void)split_access_units(buf);
    (void)extract_sps_pps(buf);
    (void)contains_idr(buf);
    Bytes marked = insert_alpha_pack_sei(buf);
    // A buffer with a slice must come out marked, so a missing marker stops the run.
    if (first_vcl_offset(buf) && !has_alpha_pack_sei(marked)) __builtin_trap();
    AnnexbSplitter splitter(1 << 16);
    // The first byte picks a chunk size of 1 to 7; the size test keeps empty input from being
    // read.
    size_t step = size ? 1 + data[0] % 7 : 1;
    for (size_t at = 0; at < size; at += step) (void)splitter.push(buf.subspan(at, std::min(step, size - at)));
    return 0;
}
