// A synthetic circuit-board image for the benchmarks: traces 0.3 to 1 mm wide running in
// horizontal, vertical and diagonal runs, with round and square pads at their ends, white
// (255) copper on black (0), at 1000 pixels per inch. Deterministic for a given size and seed.
#ifndef BENCH_BOARD_H
#define BENCH_BOARD_H

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include "kel/kel.h"
#include "kel/support/store.h"

namespace bench_board {

constexpr double pixels_per_mm = 1000.0 / 25.4;

// Fills the capsule of radius r around the segment (x0, y0) - (x1, y1).
inline void stroke(kel_vars *v, double x0, double y0, double x1, double y1, double r) {
  int c0 = std::max(0, int(std::floor(std::min(x0, x1) - r)));
  int c1 = std::min(int(v->nx) - 1, int(std::ceil(std::max(x0, x1) + r)));
  int r0 = std::max(0, int(std::floor(std::min(y0, y1) - r)));
  int r1 = std::min(int(v->ny) - 1, int(std::ceil(std::max(y0, y1) + r)));
  double ex = x1 - x0, ey = y1 - y0, len2 = ex * ex + ey * ey;
  for (int y = r0; y <= r1; ++y)
    for (int x = c0; x <= c1; ++x) {
      double t = len2 > 0 ? ((x - x0) * ex + (y - y0) * ey) / len2 : 0;
      t = std::min(1.0, std::max(0.0, t));
      double px = x0 + t * ex - x, py = y0 + t * ey - y;
      if (px * px + py * py <= r * r) v->array[y][x] = 255;
    }
}

inline void square(kel_vars *v, double cx, double cy, double half) {
  int c0 = std::max(0, int(cx - half)), c1 = std::min(int(v->nx) - 1, int(cx + half));
  int r0 = std::max(0, int(cy - half)), r1 = std::min(int(v->ny) - 1, int(cy + half));
  for (int y = r0; y <= r1; ++y)
    for (int x = c0; x <= c1; ++x) v->array[y][x] = 255;
}

// A new 8-bit grey raster of nx by ny pixels holding the board.
inline kel_vars make(uint32_t nx, uint32_t ny, unsigned seed = 1) {
  kel_vars v = init_vars();
  v.nx = nx;
  v.ny = ny;
  v.nz = 1;
  v.bit_depth = 8;
  v.dx = nx / pixels_per_mm;
  v.dy = ny / pixels_per_mm;
  v.array = kel::rows<uint32_t>(&v, nx, ny);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // About one trace per 25 square mm of board, covering roughly a third of it.
  long traces = long(v.dx * v.dy / 25.0);
  const int dirs[8][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  for (long t = 0; t < traces; ++t) {
    double width = (0.3 + 0.7 * unit(random)) * pixels_per_mm;
    double x = unit(random) * nx, y = unit(random) * ny;
    double pad = (1.2 + 1.0 * unit(random)) * pixels_per_mm / 2;
    if (unit(random) < 0.5)
      stroke(&v, x, y, x, y, pad);
    else
      square(&v, x, y, pad);
    int runs = 1 + int(unit(random) * 3);
    for (int k = 0; k < runs; ++k) {
      const int *d = dirs[int(unit(random) * 8) & 7];
      double length = (1.0 + 6.0 * unit(random)) * pixels_per_mm;
      double nx1 = x + d[0] * length, ny1 = y + d[1] * length;
      stroke(&v, x, y, nx1, ny1, width / 2);
      x = nx1;
      y = ny1;
    }
    if (unit(random) < 0.5)
      stroke(&v, x, y, x, y, pad);
    else
      square(&v, x, y, pad);
  }
  return v;
}

}  // namespace bench_board

#endif
