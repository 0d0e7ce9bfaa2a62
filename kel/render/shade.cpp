// kel_shade_states, kel_shade_line, kel_shade_path and kel_shade_path_displace: pictures of the
// pixel-state codes and of a path, drawn into the workspace raster.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

// The bounds guard of every drawing operation: a pixel outside the raster is skipped.
inline void plot(kel_vars *v, int64_t x, int64_t y, uint32_t value) {
  if (x >= 0 && y >= 0 && x < int64_t(v->nx) && y < int64_t(v->ny)) v->array[y][x] = value;
}

// The line drawer on 64-bit end points, so that shifted points cannot overflow. Only the part of
// the major axis that crosses the raster is walked: the pixels drawn are the same, and a line
// far outside costs nothing.
void line(kel_vars *v, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t full) {
  if (x0 == x1 && y0 == y1) {
    plot(v, x0, y0, full);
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
  int64_t size = steep ? int64_t(v->ny) : int64_t(v->nx);
  double across = steep ? double(v->nx) : double(v->ny);
  int64_t lo = m0 < m1 ? m0 : m1, hi = m0 < m1 ? m1 : m0;
  if (lo < 0) lo = 0;
  if (hi > size - 1) hi = size - 1;
  for (int64_t m = lo; m <= hi; ++m) {
    double nd = double(n0) + double(m - m0) * double(slope);
    if (!(nd > -1 && nd < across)) continue;  // off the raster, and maybe beyond 64 bits
    int64_t n = static_cast<int64_t>(nd);
    if (steep)
      plot(v, n, m, full);
    else
      plot(v, m, n, full);
  }
}

// Draws every segment of the path as lines between consecutive points, at the positions place
// gives, leaving the cursors on the last segment and point.
template <class Place>
void draw_path(kel_vars *v, Place place) {
  uint32_t full = kel::full_scale(v);
  kel::each_segment(v->path, [&](kel_segment_type *s) {
    bool have = false;
    int64_t px = 0, py = 0;
    kel::each_point(s, [&](kel_point_type *p) {
      int64_t x, y;
      place(p, x, y);
      if (have) line(v, px, py, x, y, full);
      px = x;
      py = y;
      have = true;
    });
  });
}

void clear(kel_vars *v) {
  for (uint32_t y = 0; y < v->ny; ++y) memset(v->array[y], 0, size_t(v->nx) * sizeof(uint32_t));
}

}  // namespace

void kel_shade_states(kel_vars *v) {
  const uint32_t mask = v->direction_mask;
  for (uint32_t y = 0; y < v->ny; ++y) {
    uint32_t *row = v->array[y];
    for (uint32_t x = 0; x < v->nx; ++x) {
      uint32_t s = row[x], d = s & mask;
      if (d == v->north)
        row[x] = 200;
      else if (d == v->east)
        row[x] = 150;
      else if (d == v->south)
        row[x] = 100;
      else if (d == v->west)
        row[x] = 50;
      else if (d == v->stop)
        row[x] = 25;
      else if (s == v->empty)
        row[x] = 0;
      else if (s & v->edge)
        row[x] = 128;
      else if (s & v->interior)
        row[x] = 255;
    }
  }
}

void kel_shade_line(kel_vars *v, int x0, int y0, int x1, int y1) { line(v, x0, y0, x1, y1, kel::full_scale(v)); }

void kel_shade_path(kel_vars *v) {
  // Clearing touches every sample, also of a raster that has cost nothing so far.
  kel::afford(kel::raster_bytes(v->nx, v->ny), MSG_NEED_RASTER, v->nx, v->ny);
  v->bit_depth = 8;
  clear(v);
  draw_path(v, [](const kel_point_type *p, int64_t &x, int64_t &y) {
    x = kel::axis(p, 0);
    y = kel::axis(p, 1);
  });
}

void kel_shade_path_displace(kel_vars *v) {
  // Without a height range the view is flat and needs no z.
  if (v->dz == 0) {
    kel_shade_path(v);
    return;
  }
  // Every point needs its z: refuse before anything changes.
  bool three = v->path && v->path->dof >= 3;
  if (three)
    kel::visit(v->path, [&](const kel_segment_type *s) {
      kel::visit(s, [&](const kel_point_type *p) { three = three && kel::axes(p) >= 3; });
    });
  if (!three) kel::fatal(MSG_SHADE_AXES);
  // The height range in pixels of the x pitch; the grown grid must still fit 32 bits.
  double nd = double(v->nx) * v->dz / v->dx;
  if (!(v->dz > 0 && v->dx > 0 && v->nz > 0 && nd >= 0 && nd < 2147483648.0) ||
      double(v->nx) + std::trunc(nd) > double(UINT32_MAX) || double(v->ny) + std::trunc(nd) > double(UINT32_MAX))
    kel::fatal(MSG_SHADE_RANGE, v->nx, v->nz, v->dx, v->dz);
  int32_t n = static_cast<int32_t>(nd);
  kel::afford(kel::raster_bytes(v->nx + uint32_t(n), v->ny + uint32_t(n)), MSG_NEED_RASTER, v->nx + uint32_t(n),
              v->ny + uint32_t(n));
  float scale = static_cast<float>(double(n) / double(v->nz));
  v->nx += uint32_t(n);
  v->ny += uint32_t(n);
  v->dx += v->dz;
  v->dy += v->dz;
  v->bit_depth = 8;
  v->array = kel::rows<uint32_t>(v, v->nx, v->ny);  // zero-filled
  draw_path(v, [&](const kel_point_type *p, int64_t &x, int64_t &y) {
    int64_t s = static_cast<int64_t>(double(n) - double(kel::axis(p, 2)) * double(scale));
    x = kel::axis(p, 0) + s;
    y = kel::axis(p, 1) + s;
  });
}
