// kel_shade_states, kel_shade_line, kel_shade_path and kel_shade_path_displace: pictures of the
// pixel-state codes and of a path, drawn into the workspace raster.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "kel/kel.h"
#include "kel/paths/walk.h"
#include "kel/render/line.h"
#include "kel/support/fatal.h"
#include "kel/support/sizes.h"
#include "kel/support/store.h"

namespace {

// A line of full-scale samples, through the shared stepping.
void line(kel_vars *v, int64_t x0, int64_t y0, int64_t x1, int64_t y1, uint32_t full) {
  kel::step_line(x0, y0, x1, y1, v->nx, v->ny, [v, full](int64_t x, int64_t y) { v->array[y][x] = full; });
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
