// The line stepping of every drawing operation: kel_shade_line's steps along the longer axis
// with a single-precision slope, the other coordinate truncated, on 64-bit end points.
#ifndef KEL_RENDER_LINE_H
#define KEL_RENDER_LINE_H

#include <cstdint>

namespace kel {

// The bounds guard of every drawing operation: a pixel outside nx by ny is skipped.
template <class Plot>
inline void plot_inside(int64_t x, int64_t y, int64_t nx, int64_t ny, Plot plot) {
  if (x >= 0 && y >= 0 && x < nx && y < ny) plot(x, y);
}

// Calls plot(x, y) for each pixel of the line from (x0, y0) to (x1, y1) inside nx by ny, in
// order along the major axis. Only the part of the major axis that crosses the raster is
// walked: the pixels drawn are the same, and a line far outside costs nothing.
template <class Plot>
void step_line(int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t nx, int64_t ny, Plot plot) {
  if (x0 == x1 && y0 == y1) {
    plot_inside(x0, y0, nx, ny, plot);
    return;
  }
  // Lengths in unsigned 64 bits: shifted points can lie far enough apart to overflow a
  // signed difference.
  uint64_t adx = x1 > x0 ? uint64_t(x1) - uint64_t(x0) : uint64_t(x0) - uint64_t(x1);
  uint64_t ady = y1 > y0 ? uint64_t(y1) - uint64_t(y0) : uint64_t(y0) - uint64_t(y1);
  bool steep = ady > adx;
  // Walk the major axis m from m0 to m1; the minor coordinate is n0 + (m - m0) x slope.
  int64_t m0 = steep ? y0 : x0, m1 = steep ? y1 : x1, n0 = steep ? x0 : y0, n1 = steep ? x1 : y1;
  double dm = (m1 > m0 ? 1.0 : -1.0) * double(steep ? ady : adx);
  double dn = (n1 > n0 ? 1.0 : -1.0) * double(steep ? adx : ady);
  float slope = static_cast<float>(dn / dm);
  int64_t size = steep ? ny : nx;
  double across = steep ? double(nx) : double(ny);
  int64_t lo = m0 < m1 ? m0 : m1, hi = m0 < m1 ? m1 : m0;
  if (lo < 0) lo = 0;
  if (hi > size - 1) hi = size - 1;
  for (int64_t m = lo; m <= hi; ++m) {
    double nd = double(n0) + double(m - m0) * double(slope);
    if (!(nd > -1 && nd < across)) continue;  // off the raster, and maybe beyond 64 bits
    int64_t n = static_cast<int64_t>(nd);
    if (steep)
      plot_inside(n, m, nx, ny, plot);
    else
      plot_inside(m, n, nx, ny, plot);
  }
}

}  // namespace kel

#endif
