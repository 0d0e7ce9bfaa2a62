// kel_compensate_cells: a tool compensation that keeps the tool above every point of the pixels'
// squares, not only above their centres, anywhere within half a pixel of a grid point and on the
// straight move between neighbouring grid points.
//
// Why it holds: the tool over a point p within half a pixel of grid point g touches a point q of
// the surface less than its radius R from p, and q lies in the square of a pixel centred at c.
// With d = q - p cut toward zero to whole pixels (d'), |d'| <= |d| <= R and c - g - d' has both
// parts below 2 in size, whole numbers, so at most 1: the pixel c lies in the 3 x 3 block around
// g + d', a footprint offset. The heights grown to their 3 x 3 maximum therefore bound q, and the
// ball's profile at d' is no higher than at d. On a move between neighbours g1 and g2 every point
// lies within half a pixel of one of them, and the tip stays above the lower end, which the 3 x 3
// maximum after the compensation holds above the compensated value of both.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kel/kel.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

// Each value becomes the largest over its 3 x 3 block within the grid, key being how values
// compare (so that a falling height scale takes the least sample).
template <class T, class Less>
void grow(T **rows, uint32_t nx, uint32_t ny, Less less) {
  std::vector<T> above(nx), here(nx);
  auto across = [&](const T *row, T *out) {
    for (uint32_t j = 0; j < nx; ++j) {
      T m = row[j];
      if (j > 0 && less(m, row[j - 1])) m = row[j - 1];
      if (j + 1 < nx && less(m, row[j + 1])) m = row[j + 1];
      out[j] = m;
    }
  };
  std::vector<T> below(nx);
  if (ny == 0) return;
  across(rows[0], here.data());
  for (uint32_t i = 0; i < ny; ++i) {
    if (i + 1 < ny) across(rows[i + 1], below.data());
    for (uint32_t j = 0; j < nx; ++j) {
      T m = here[j];
      if (i > 0 && less(m, above[j])) m = above[j];
      if (i + 1 < ny && less(m, below[j])) m = below[j];
      rows[i][j] = m;
    }
    std::swap(above, here);
    std::swap(here, below);
  }
}

}  // namespace

double **kel_compensate_cells(kel_vars *v, int shape, double radius, double pixel) {
  if (shape != kel_tool_flat && shape != kel_tool_ball) kel::fatal(MSG_COMPENSATE_SHAPE, shape);
  if (!(radius >= 0 && radius <= 1048576)) kel::fatal(MSG_COMPENSATE_RADIUS, radius);
  if (shape == kel_tool_ball && !(pixel > 0 && std::isfinite(pixel))) kel::fatal(MSG_COMPENSATE_PIXEL, pixel);
  // The grown heights and their three rows of scratch, on top of kel_compensate's own result.
  kel::afford(kel::raster_bytes(v->nx, v->ny) + double(v->nx) * double(v->ny) * sizeof(double) +
                  double(v->ny) * sizeof(double *) + 6 * double(v->nx) * sizeof(double),
              MSG_NEED_COMPENSATION, v->nx, v->ny);
  uint32_t **grown = kel::rows<uint32_t>(v, v->nx, v->ny);
  for (uint32_t i = 0; i < v->ny; ++i) std::copy(v->array[i], v->array[i] + v->nx, grown[i]);
  // A height is zmin + dz x sample / full scale: the highest is the largest sample for dz of 0
  // or more, the least below.
  if (v->dz >= 0)
    grow(grown, v->nx, v->ny, [](uint32_t a, uint32_t b) { return a < b; });
  else
    grow(grown, v->nx, v->ny, [](uint32_t a, uint32_t b) { return a > b; });
  uint32_t **heights = v->array;
  v->array = grown;
  double **tip = nullptr;
  try {
    tip = kel_compensate(v, shape, radius, pixel);
  } catch (...) {
    v->array = heights;
    throw;
  }
  v->array = heights;
  grow(tip, v->nx, v->ny, [](double a, double b) { return a < b; });
  return tip;
}
