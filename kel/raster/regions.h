// Connected regions of a two-valued raster: copper (interior) regions joined through corners,
// background regions through sides only, so that the two kinds never cross each other.
#ifndef KEL_RASTER_REGIONS_H
#define KEL_RASTER_REGIONS_H

#include <cstdint>
#include <vector>

#include "kel/kel.h"

namespace kel {

struct region {
  uint64_t pixels = 0;
  bool copper = false;           // a region of interior pixels, else of the rest
  bool border = false;           // it reaches the raster's edge
  uint32_t around = UINT32_MAX;  // a region of the other kind beside it (the first met), if any
};

struct regions {
  std::vector<uint32_t> label;  // each pixel's region, row by row
  std::vector<region> list;
};

// The regions of v's raster, a pixel being copper when it equals v->interior. Fatal: the memory
// limit for the labels.
regions find_regions(const kel_vars *v);

}  // namespace kel

#endif
