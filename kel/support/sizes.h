// What a raster's samples span, and what the machine can hold: the one full scale of every
// operation that needs it, and the check an operation makes before it sets out to fill memory.
#ifndef KEL_SUPPORT_SIZES_H
#define KEL_SUPPORT_SIZES_H

#include <cstddef>
#include <cstdint>

#include "kel/kel.h"

namespace kel {

// Full scale of the raster's samples: 255 for a raster whose reader stored 8-bit levels under a
// smaller bit_depth (a one-bit palette image), otherwise 2^bit_depth - 1, all ones from 32 bits.
uint32_t full_scale(const kel_vars *v);

// Records that the samples of v's raster are 8-bit levels whatever bit_depth says.
void eight_bit_levels(kel_vars *v);

// Bytes of a raster of nx by ny samples of 32 bits with its row pointers.
double raster_bytes(uint32_t nx, uint32_t ny);

// Arena bytes of one path point holding count axis values, as kel::add_point builds it.
constexpr double point_bytes(int count) {
  return double((sizeof(kel_point_type) + size_t(count) * sizeof(kel_axis_type) + 7) & ~size_t(7));
}

// Fatal unless bytes fit the memory limit (kel_memory_limit): "kel: oops -- <what> needs N MiB,
// more than the memory limit of M MiB", what being formatted from fmt (one of the MSG_NEED_
// texts) and the rest of the arguments.
// Whether bytes fit the memory limit, for memory an operation can do without.
bool affordable(double bytes);

// The memory limit in bytes: kel_memory_limit's, else the machine's physical memory (0 when
// unknown).
double memory_limit();

void afford(double bytes, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

}  // namespace kel

#endif
