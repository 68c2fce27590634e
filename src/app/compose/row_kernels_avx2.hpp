#pragma once
// Eight-pixel forms of the CPU compositor's row kernels, for processors that have AVX2. Each does
// the longest prefix of the run that is a multiple of eight and returns its length; the caller
// finishes the rest with its own kernels, which give the same bytes.
#include <cstddef>
#include <cstdint>

namespace mirun::app {

// Whether this processor runs the kernels below; asked once.
bool row_kernels_avx2_usable();

// `src_w`: the texels in a source row.
int alpha_row_avx2(const uint8_t* srow, int32_t src_w, const int32_t* tx, uint8_t* d, uint8_t* h, int n,
                   bool bgra, uint8_t hit_index);
// Mode: 0 no key, 1 green, 2 blue, 3 magenta (the automatic keys). `ground`: the word keyed pixels
// take (their hit bytes left as they were); none, they keep what lies below.
template <int Mode>
int key_row_avx2(const uint8_t* srow, int32_t src_w, const int32_t* tx, uint8_t* d, uint8_t* h, int n,
                 bool bgra, int limit, uint8_t hit_index, const uint32_t* ground);
// premultiply_pixels (premultiply.hpp) of the longest multiple of eight pixels; returns how many.
size_t premultiply_avx2(const uint8_t* src, uint8_t* dst, size_t pixels, bool opaque);

}  // namespace mirun::app
