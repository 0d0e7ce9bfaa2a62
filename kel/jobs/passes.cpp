// Offset passes and padding, as the isolation and the part jobs take them.
#include "kel/jobs/passes.h"

#include <algorithm>

#include "kel/support/messages.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace kel {

uint32_t **pad_raster(kel_vars *v, uint32_t pixels, uint32_t fill, double shift[2]) {
  const double sx = kel_step_x(v), sy = kel_step_y(v);
  const uint32_t nx = v->nx + 2 * pixels, ny = v->ny + 2 * pixels;
  uint32_t **rows = kel::rows<uint32_t>(v, nx, ny);
  if (fill)
    for (uint32_t i = 0; i < ny; ++i) std::fill(rows[i], rows[i] + nx, fill);
  for (uint32_t i = 0; i < v->ny; ++i) std::copy(v->array[i], v->array[i] + v->nx, rows[i + pixels] + pixels);
  v->nx = nx;
  v->ny = ny;
  v->dx = sx * (double(nx) - 1);
  v->dy = sy * (double(ny) - 1);
  const double move[2] = {-double(pixels) * sx, -double(pixels) * sy};
  v->xmin += move[0];
  v->ymin += move[1];
  if (shift) std::copy(move, move + 2, shift);
  return rows;
}

}  // namespace kel

int kel_offset_passes(kel_vars *v, int passes, const std::function<float(int pass)> &offset, float error, int z,
                      std::vector<int> *pass_of_segment, std::optional<float> smooth, bool arcs) {
  int traced = 0;
  // Smooth contours are traced around the interior as it is now, which kel_offset overwrites.
  kel_vars copper = *v;
  if (smooth) {
    kel::afford(kel::raster_bytes(v->nx, v->ny), MSG_NEED_RASTER, v->nx, v->ny);
    copper.array = kel::rows<uint32_t>(v, v->nx, v->ny, kel::fill::untouched);
    for (uint32_t i = 0; i < v->ny; ++i) std::copy(v->array[i], v->array[i] + v->nx, copper.array[i]);
  }
  for (int pass = 0; passes == 0 || pass < passes; ++pass) {
    // A pass that leaves no empty pixel, or traces nothing, ends the passes: nothing further out
    // is left to trace (on a raster without interior, only the transform's stand-ins for distance).
    if (kel_offset(v, offset(pass)) == 0) break;
    kel_segment_type *last = v->path->last;
    if (smooth) {
      kel_smooth_contours(&copper, offset(pass), *smooth, z, arcs);
    } else {
      kel_directions(v);
      kel_vectorize(v, error, z);
    }
    if (v->path->last == last) break;
    ++traced;
    if (pass_of_segment)
      for (const kel_segment_type *s = last ? last->next : v->path->first; s; s = s->next)
        pass_of_segment->push_back(pass);
  }
  return traced;
}
