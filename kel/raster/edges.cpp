// Edge marking: interior pixels with a non-interior side neighbour become interior | edge.
#include <cstdint>

#include "kel/kel.h"

int kel_edges(kel_vars *v) {
  const uint32_t nx = v->nx, ny = v->ny;
  if (nx < 2 || ny < 2) return 0;
  const uint32_t in = v->interior, mark = uint32_t(v->interior) | v->edge;
  uint32_t **a = v->array;
  int count = 0;
  // 1 when the sample carries the interior bit; n counts the neighbours that do.
  auto at = [in](uint32_t sample) { return int((sample & in) != 0); };
  // add_edge: writes the mark and counts it.
  auto add_edge = [&](uint32_t y, uint32_t x) {
    a[y][x] = mark;
    ++count;
  };
  // Top and bottom rows: three neighbours each, the corners left out.
  for (uint32_t x = 1; x + 1 < nx; ++x) {
    if (at(a[0][x]) && at(a[0][x - 1]) + at(a[0][x + 1]) + at(a[1][x]) <= 2) add_edge(0, x);
    const uint32_t b = ny - 1;
    if (at(a[b][x]) && at(a[b][x - 1]) + at(a[b][x + 1]) + at(a[b - 1][x]) <= 2) add_edge(b, x);
  }
  for (uint32_t y = 1; y + 1 < ny; ++y) {
    const uint32_t *up = a[y - 1], *row = a[y], *down = a[y + 1];
    const uint32_t r = nx - 1;
    if (at(row[0]) && at(up[0]) + at(down[0]) + at(row[1]) <= 2) add_edge(y, 0);
    if (at(row[r]) && at(up[r]) + at(down[r]) + at(row[r - 1]) <= 2) add_edge(y, r);
    for (uint32_t x = 1; x < r; ++x)
      if (at(row[x]) && at(up[x]) + at(down[x]) + at(row[x - 1]) + at(row[x + 1]) <= 3) add_edge(y, x);
  }
  return count;
}
