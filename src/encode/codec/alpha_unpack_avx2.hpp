#pragma once
// The eight-pixel form of the unpacking's arithmetic, for processors that have AVX2; it gives the
// bytes of the four-pixel form.
#include <cstdint>

namespace mirun::encode {

// Whether this processor runs the kernel below; asked once.
bool alpha_unpack_avx2_usable();

// Eight pixels made straight with the alpha of their greys: each colour byte times the grey's
// `factor`, rounded and at most 255, and the alpha byte the grey's `alpha_word`.
void unpack8_avx2(uint8_t* pixels, const uint8_t* grey, const float* factor, const int32_t* alpha_word);

}  // namespace mirun::encode
