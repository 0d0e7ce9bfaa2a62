// What the isolation and the part jobs share: a raster padded around with the pixels' spacing kept.
#ifndef KEL_JOBS_PASSES_H
#define KEL_JOBS_PASSES_H

#include <cstdint>

#include "kel/kel.h"

namespace kel {

// New rows of nx + 2 pixels by ny + 2 pixels holding v's raster in the middle and fill around;
// nx, ny, dx, dy, xmin and ymin of v grow to match, each grid step and every old pixel's place
// in mm kept. Returns the new rows (v->array is left to the caller). shift, when not null, gets
// the move of the grid's origin.
uint32_t **pad_raster(kel_vars *v, uint32_t pixels, uint32_t fill, double shift[2] = nullptr);

}  // namespace kel

#endif
