// What a raster's samples span: the one full scale of every operation that needs it.
#ifndef KEL_SUPPORT_SIZES_H
#define KEL_SUPPORT_SIZES_H

#include <cstdint>

#include "kel/kel.h"

namespace kel {

// Full scale of the raster's samples: 255 for a raster whose reader stored 8-bit levels under a
// smaller bit_depth (a one-bit palette image), otherwise 2^bit_depth - 1, all ones from 32 bits.
uint32_t full_scale(const kel_vars *v);

// Records that the samples of v's raster are 8-bit levels whatever bit_depth says.
void eight_bit_levels(kel_vars *v);

}  // namespace kel

#endif
