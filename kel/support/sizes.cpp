/*
 * Gives a raster's full-scale sample value and checks planned allocations against memory. Full
 * scale follows bit_depth unless eight_bit_levels has recorded the raster's array in its store.
 * The memory checks share one limit, with physical memory standing in while it is 0.
 */
#include "kel/support/sizes.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "kel/support/fatal.h"
#include "kel/support/store.h"

namespace {

double limit = 0;  // bytes; 0 until set or first needed

// The machine's physical memory.
double physical() {
  long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
  return pages > 0 && size > 0 ? double(pages) * double(size) : 0;
}

}  // namespace

void kel_memory_limit(double bytes) { limit = bytes > 0 ? bytes : 0; }

namespace kel {

uint32_t full_scale(const kel_vars *v) {
  if (v->bit_depth < 8 && v->store && v->array) {
    // Matched by array pointer, so a record given another array goes back to its bit_depth.
    const std::vector<const void *> &levels = v->store->level_rasters;
    if (std::find(levels.begin(), levels.end(), v->array) != levels.end()) return 255;
  }
  // Shifting a 32-bit value by 32 or more is undefined.
  if (v->bit_depth >= 32) return UINT32_MAX;
  return (uint32_t(1) << v->bit_depth) - 1;
}

void eight_bit_levels(kel_vars *v) { store(v).level_rasters.push_back(v->array); }

double raster_bytes(uint32_t nx, uint32_t ny) {
  // Multiplied as doubles, since nx * ny can overflow 32 bits.
  return double(ny) * sizeof(uint32_t *) + double(nx) * double(ny) * sizeof(uint32_t);
}

double memory_limit() { return limit > 0 ? limit : physical(); }

bool affordable(double bytes) {
  const double most = limit > 0 ? limit : physical();
  // An unknown memory size (0) refuses nothing.
  return most <= 0 || bytes <= most;
}

void afford(double bytes, const char *fmt, ...) {
  const double most = limit > 0 ? limit : physical();
  if (most <= 0 || bytes <= most) return;
  char what[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(what, sizeof what, fmt, ap);
  va_end(ap);
  // Rounded so that the two figures show the comparison: the need up, the limit down.
  const double mib = 1024.0 * 1024.0;
  // A need of 100.5 MiB against 100.2 prints as 101 and 100.
  fatal(MSG_NEED_MEMORY, what, std::ceil(bytes / mib), std::floor(most / mib));
}

}  // namespace kel
